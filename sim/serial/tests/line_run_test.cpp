/*
 * Runs scripts through LineRun against a thread that plays the board on the master of a
 * pseudo-terminal. Each test opens the slave with SerialPort, hands a parsed script to run(), then
 * checks the exit code with the message or the report. Two of them also check the keys the board
 * received, which stops the board first.
 */
#include "serial/line_run.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "serial/tests/pty_pair.h"

namespace sim::serial {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;

const std::string kMenu = "\n\rGENERATOR\n\rt - trimr\n\re - exit\n\r-----\n\r";
const std::string kReadout = "frekvence1:     00150 Hz\r";

// Plays a board on the master side: `m` gives the menu, `r` a readout, the rest nothing.
class FakeBoard {
 public:
  // Keeps a reference to `line`, so a test declares the board after the pair: the thread is then
  // joined before the master closes.
  explicit FakeBoard(PtyPair& line, bool answers = true)
      : thread_([this, &line, answers] {
          while (!stop_) {
            for (const char key : line.read(10ms)) {
              keys_ += key;
              if (answers && key == 'm') line.write(kMenu);
              if (answers && key == 'r') line.write(kReadout);
            }
          }
        }) {}
  ~FakeBoard() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Joins the thread before reading keys_, which it appends to without a lock. The board answers
  // nothing after this call.
  std::string keys() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return keys_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::string keys_;
  // Declared last, so stop_ and keys_ are initialised before the thread that uses them starts.
  std::thread thread_;
};

LineRunSettings options(bool menu_first) { return {milliseconds(50), menu_first}; }

TEST(LineRun, BringsTheBoardToItsMenuThenTheScriptSeesTheMenuAsAtStartUp) {
  PtyPair line;
  FakeBoard board(line);
  SerialPort port(line.path(), 112500);
  const LineRunSettings o = options(true);
  LineRun run(port, o, {});
  const auto script = app::parse_script(
      "expect \"\\n\\rGENERATOR\\n\\r\" within 100ms\nexpect \"e - exit\\n\\r\" within 10ms\n"
      "send \"r\"\nexpect \"00150 Hz\\r\" within 100ms\n",
      "start.txt");
  const LineResult r = run.run(script);
  EXPECT_EQ(r.exit_code, 0) << r.message;
  // `e` and `m` come from the run itself, `r` from the script.
  EXPECT_EQ(board.keys(), "emr");
  const auto report = run.report();
  EXPECT_EQ(report["baud"], 112500);
  EXPECT_GE(report["script_start_seconds"].get<double>(), 1.0);  // the quiet after `e`
  ASSERT_EQ(report["readouts"].size(), 1u) << report.dump();
  EXPECT_EQ(report["readouts"][0]["frequency_hz"], 150);
  EXPECT_EQ(report["sent"].size(), 3u);
  EXPECT_EQ(report["console_bytes"], kMenu.size() + kReadout.size());
}

TEST(LineRun, AFailedExpectShowsWhatArrivedAfterThePreviousMatch) {
  PtyPair line;
  FakeBoard board(line);
  SerialPort port(line.path(), 112500);
  const LineRunSettings o = options(false);
  LineRun run(port, o, {});
  const auto script = app::parse_script(
      "send \"r\"\nexpect \"Hz\" within 200ms\nsend \"r\"\nexpect \"00160\" within 30ms\n", "up.txt");
  const LineResult r = run.run(script);
  EXPECT_EQ(r.exit_code, 1);
  // The first expect matched up to "Hz", so its "\r" is still unmatched and leads the text shown,
  // followed by the whole second readout.
  EXPECT_EQ(r.message,
            "up.txt:4: expected \"00160\" within 30ms (+50ms for the line), got \"\\rfrekvence1:     "
            "00150 Hz\\r\"");
}

TEST(LineRun, ABoardThatNeverShowsItsMenuIsAFailedRunThatSaysSo) {
  PtyPair line;
  FakeBoard board(line, false);
  SerialPort port(line.path(), 112500);
  const LineRunSettings o = options(true);
  LineRun run(port, o, {});
  const LineResult r = run.run(app::parse_script("send \"r\"\n", "any.txt"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.message, line.path() +
                           ": the board showed no menu after 'e' and 'm' (got nothing): is the "
                           "firmware running and the line at 112500 baud?");
  EXPECT_EQ(board.keys(), "emem");  // tried twice, sent nothing of the script
}

}  // namespace
}  // namespace sim::serial
