/*
 * Checks which script steps can go to a real board over a serial line. Single steps are parsed and
 * passed to needs_virtual_board(), which gives a reason for refusal or nothing. Whole scripts go
 * to check_line_script(), which throws a ScriptError for a step it refuses.
 */
#include "serial/line_steps.h"

#include "board/faults.h"

#include <gtest/gtest.h>

namespace sim::serial {
namespace {

TEST(LineSteps, ALineCarriesBytesBreaksAndTimeOnly) {
  // Built from the fault table, so the step names a fault that exists there.
  const std::string inject = "inject " + std::string(kFaults[0].name);
  struct Case {
    const char* step;
    const char* refusal;  // nullptr: runs on a real board
  };
  const Case cases[] = {
      {"wait 600ms", nullptr},
      {"send \"r+\\r\"", nullptr},
      {"expect \"Hz\\r\" within 20ms", nullptr},
      {"break", nullptr},
      {"pot 2000", "'pot' needs the virtual board: a real board's trimmer is turned by hand"},
      {"framing-error 0x41", "'framing-error' needs the virtual board"},
      {inject.c_str(), "'inject' needs the virtual board"},
  };
  for (const Case& c : cases) {
    app::Action action;
    ASSERT_TRUE(app::parse_step(c.step, action)) << c.step;
    const auto why = needs_virtual_board(action);
    if (!c.refusal) {
      EXPECT_FALSE(why) << c.step << ": " << *why;
    } else {
      ASSERT_TRUE(why) << c.step;
      EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
    }
  }
}

TEST(LineSteps, TheFirstStepARealBoardCannotDoIsNamedByItsLine) {
  const app::Script script = app::parse_script(
      "expect \"e - exit\\n\\r\"\n"
      "repeat 3\n"
      "  send \"t\"\n"
      "  # the trimmer\n"
      "  pot 100\n"
      "end\n"
      "framing-error 1\n",
      "trim.txt");
  try {
    check_line_script(script);
    FAIL() << "accepted";
  } catch (const app::ScriptError& e) {
    EXPECT_STREQ(e.what(),
                 "trim.txt:5: 'pot' needs the virtual board: a real board's trimmer is turned by hand");
  }
  EXPECT_NO_THROW(check_line_script(app::parse_script("send \"r\"\nwait 1s\nbreak\n", "ok.txt")));
}

}  // namespace
}  // namespace sim::serial
