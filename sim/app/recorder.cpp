/*
 * Collects the host inputs a board reports and writes them out as a script of waits and steps. The
 * recorder stores inputs with their absolute times, and script() turns the gaps between them into
 * waits. A run hook ties this to a file: it opens the file when constructed, starts listening in
 * attach() and writes the whole script in finish().
 */
#include "recorder.h"

#include <cstdio>
#include <memory>

#include "files/output_file.h"
#include "script.h"

namespace sim::app {

// The callback captures `this`, so the recorder must outlive the board's reports and cannot be
// copied.
InputRecorder::InputRecorder(Board& board, std::uint16_t trimmer) : initial_trimmer_(trimmer) {
  board.on_host_input([this](const HostInput& in) {
    // Bytes sent at one instant are one send step.
    if (in.kind == HostInput::Kind::Bytes && !inputs_.empty() && inputs_.back().kind == HostInput::Kind::Bytes &&
        inputs_.back().time == in.time) {
      inputs_.back().bytes.insert(inputs_.back().bytes.end(), in.bytes.begin(), in.bytes.end());
      return;
    }
    inputs_.push_back(in);
  });
}

// Picks the largest unit that divides the time exactly: 1.5 ms becomes "wait 1500us". 250 s
// becomes two waits of 100 s and one of 50 s, and zero gives no text.
std::string wait_text(Time duration) {
  // The script's number must stay below 2^64 / ticks a second: long waits go in pieces.
  constexpr Time kPiece = seconds(100);
  std::string text;
  while (duration > kPiece) {
    text += "wait 100s\n";
    duration -= kPiece;
  }
  if (duration == 0) return text;
  if (duration % kTicksPerSecond == 0) return text + "wait " + std::to_string(duration / kTicksPerSecond) + "s\n";
  if (duration % milliseconds(1) == 0) return text + "wait " + std::to_string(duration / milliseconds(1)) + "ms\n";
  if (duration % microseconds(1) == 0) return text + "wait " + std::to_string(duration / microseconds(1)) + "us\n";
  return text + "wait " + std::to_string(duration) + "ticks\n";
}

std::string InputRecorder::script(Time end) const {
  std::string text =
      "# Every input of a sinuvo-sim run, at the virtual time it came (1 tick = 1/336 us).\n"
      "# Replays the run exactly: sinuvo-sim --script THIS-FILE IMAGE.elf\n";
  text += "pot " + std::to_string(initial_trimmer_) + "\n";
  Time now = 0;
  for (const HostInput& in : inputs_) {
    // Waits are relative: inputs at 5 ms and 8 ms give waits of 5 ms and 3 ms. This relies on
    // inputs_ being in time order.
    text += wait_text(in.time - now);
    now = in.time;
    using K = HostInput::Kind;
    switch (in.kind) {
      case K::Bytes:
        text += "send \"" + escape_bytes({reinterpret_cast<const char*>(in.bytes.data()), in.bytes.size()}) + "\"\n";
        break;
      case K::FramingError: text += "framing-error " + std::to_string(in.bytes.at(0)) + "\n"; break;
      case K::Break: text += "break\n"; break;
      case K::Trimmer: text += "pot " + std::to_string(in.code) + "\n"; break;
      case K::Reset: text += "reset\n"; break;
    }
  }
  // Carries the replay on past the last input to where the run ended.
  if (end > now) text += wait_text(end - now);
  return text;
}

namespace {

class RecordHook final : public RunHook {
 public:
  // The file is made now, beside its name, so one that cannot be written is known before
  // an hour of play; it takes the name's place when the run ends.
  RecordHook(const std::string& path, std::uint16_t trimmer)
      : file_(std::make_unique<files::OutputFile>("--record " + path, path)), trimmer_(trimmer) {}

  void attach(Board& board) override { recorder_ = std::make_unique<InputRecorder>(board, trimmer_); }

  void finish(Board& board) override {
    const std::string text = recorder_->script(board.now());
    std::fwrite(text.data(), 1, text.size(), file_->stream());
    // Moved to a local so that the file object is released on leaving, even if commit() throws.
    // finish() therefore works once, and only after attach().
    const auto file = std::move(file_);
    file->commit();
  }

 private:
  std::unique_ptr<files::OutputFile> file_;
  std::uint16_t trimmer_;
  std::unique_ptr<InputRecorder> recorder_;
};

}  // namespace

std::unique_ptr<RunHook> make_record_hook(const Options& options) {
  if (options.record.empty()) return nullptr;
  return std::make_unique<RecordHook>(options.record, options.trimmer);
}

}  // namespace sim::app
