/*
 * Builds the line for a failed expect step, escaping the bytes and the file name so that control
 * characters cannot disturb the terminal.
 */
#include "expect_message.h"

#include "base/printable.h"
#include "duration.h"

namespace sim::app {

std::string arrived_text(std::string_view bytes) {
  constexpr std::size_t kShown = 200;
  if (bytes.empty()) return "nothing";
  std::string text;
  if (bytes.size() > kShown) {
    text = "... ";
    // Cut before escaping, so no escape sequence is split; the escaped text can exceed 200
    // characters.
    bytes = bytes.substr(bytes.size() - kShown);
  }
  return text + "\"" + escape_bytes(bytes) + "\"";
}

std::string expect_failure(const std::string& file, const Step& step, const ExpectStep& expect,
                           std::string_view arrived, std::string_view window_note) {
  const std::string within =
      expect.within_text.empty() ? format_duration(expect.within) : expect.within_text;
  return printable(file) + ":" + std::to_string(step.line) + ": expected \"" +
         escape_bytes(expect.text) + "\" within " + within + std::string(window_note) + ", got " +
         arrived_text(arrived);
}

}  // namespace sim::app
