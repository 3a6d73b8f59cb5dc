/*
 * Turns script text into a flat list of steps, and raw bytes into printable escapes. load_script()
 * reads the file and hands its text to parse_script(), which goes through it line by line, deals
 * with repeat and end itself and gives the other lines to parse_step(). The parsing helpers share
 * one LineReader per line and throw invalid_argument with a bare message; parse_script() adds the
 * file and line and rethrows it as a ScriptError. A repeat is unrolled when its end is reached, so
 * the result holds no loops.
 */
#include "script.h"

#include <charconv>

#include "base/input_file.h"
#include "base/printable.h"
#include "duration.h"

namespace sim::app {

namespace {

using std::invalid_argument;

// A cursor over one line that only moves forward. It owns no text: the line has to outlive the
// reader and the views that word() returns.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  // True at the end of the line or at a comment.
  bool at_end() {
    // The blanks stay consumed even when the answer is false, so the next read begins at a visible
    // character.
    skip_space();
    return pos_ >= s_.size() || s_[pos_] == '#';
  }
  std::string_view word() {
    skip_space();
    const std::size_t start = pos_;
    // A '#' or a quote ends a word as well, so send"x" is read as the word send and then a string.
    // The result is empty when nothing is left or one of these comes first; callers take that as a
    // missing argument.
    while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != '\t' && s_[pos_] != '\r' &&
           s_[pos_] != '#' && s_[pos_] != '"')
      ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::string quoted(std::string_view what) {
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '"')
      throw invalid_argument(std::string(what) + " needs a quoted string");
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) throw invalid_argument("unterminated string");
      // Consuming the character before testing it leaves the position behind the closing quote on
      // exit. A '#' in here is ordinary text, as only word() and at_end() look for comments.
      const char c = s_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) throw invalid_argument("unterminated string");
      out += escape(s_[pos_++]);
    }
    return out;
  }
  void expect_end(std::string_view after) {
    if (!at_end())
      throw invalid_argument("unexpected '" + printable(rest()) + "' after " +
                             std::string(after));
  }

 private:
  // The unread text for an error message, without a trailing comment or blanks. The position does
  // not move.
  std::string_view rest() {
    std::string_view r = s_.substr(pos_);
    const auto hash = r.find('#');
    if (hash != std::string_view::npos) r = r.substr(0, hash);
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r'))
      r.remove_suffix(1);
    return r;
  }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  char escape(char e) {
    switch (e) {
      case 'a': return '\a';
      case 'b': return '\b';
      case 'e': return '\x1b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'v': return '\v';
      case '\\': return '\\';
      case '"': return '"';
      case '\'': return '\'';
      case '?': return '?';
      case 'x': {
        int value = 0, digits = 0;
        // Stops after two digits, where C would go on: \x414 is the byte 0x41 followed by the
        // character '4'.
        while (digits < 2 && pos_ < s_.size() && hex_value(s_[pos_]) >= 0) {
          value = value * 16 + hex_value(s_[pos_++]);
          ++digits;
        }
        if (digits == 0) throw invalid_argument("\\x needs one or two hex digits");
        return static_cast<char>(value);
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0', digits = 1;
          // The first digit is already consumed, so at most two more are taken. For \101 the value
          // goes 1, 8, 65, which is 'A'.
          while (digits < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7') {
            value = value * 8 + (s_[pos_++] - '0');
            ++digits;
          }
          // Three octal digits can exceed a byte: \377 is 255 and fits, \400 is 256 and would be
          // cut to 0 by the cast.
          if (value > 0xFF) throw invalid_argument("octal escape beyond \\377");
          return static_cast<char>(value);
        }
        throw invalid_argument("unknown escape '\\" + printable(std::string_view(&e, 1)) + "'");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// `as_written`, when given, receives the source text only after it has parsed, so a failed parse
// leaves it untouched.
Time duration_arg(LineReader& in, std::string_view step, std::string* as_written = nullptr) {
  const std::string_view text = in.word();
  if (text.empty()) throw invalid_argument(std::string(step) + " needs a duration (e.g. 600ms)");
  std::string error;
  const auto d = parse_duration(text, &error);
  if (!d) throw invalid_argument(error);
  if (as_written) *as_written = text;
  return *d;
}

// Reads a decimal or 0x-prefixed number in 0..max. The callers rely on `max` when they cast the
// result to a narrower type.
unsigned long number_arg(LineReader& in, std::string_view step, unsigned long max) {
  const std::string_view text = in.word();
  if (text.empty()) throw invalid_argument(std::string(step) + " needs a number");
  unsigned long value = 0;
  int base = 10;
  std::string_view digits = text;
  // A bare "0x" is too short for the prefix to be removed; it is read as decimal, stops at the 'x'
  // and is rejected below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole word has to be used up: "12k" stops at the 'k' and fails. A minus sign fails too, as
  // from_chars takes none for an unsigned type, and so does a value too large for unsigned long.
  if (ec != std::errc{} || end != digits.data() + digits.size())
    throw invalid_argument(std::string(step) + ": '" + printable(text) + "' is not a number");
  if (value > max)
    throw invalid_argument(std::string(step) + ": " + printable(text) + " is out of range 0.." +
                           std::to_string(max));
  return value;
}

}  // namespace

// Several branches assign `action` before they check for trailing text, so after an exception it
// may already hold the new step and must not be used.
bool parse_step(std::string_view line, Action& action) {
  LineReader in(line);
  if (in.at_end()) return false;
  const std::string_view keyword = in.word();
  if (keyword == "wait") {
    action = WaitStep{duration_arg(in, "wait")};
    in.expect_end("the duration");
  } else if (keyword == "send") {
    action = SendStep{in.quoted("send")};
    in.expect_end("the string");
  } else if (keyword == "pot") {
    action = PotStep{static_cast<std::uint16_t>(number_arg(in, "pot", 4095))};
    in.expect_end("the code");
  } else if (keyword == "expect") {
    ExpectStep step{in.quoted("expect"), kDefaultExpectWithin};
    if (step.text.empty()) throw invalid_argument("expect needs a non-empty string");
    if (!in.at_end()) {
      // The word is empty if a second string follows the first, and the message then shows ''.
      const std::string_view w = in.word();
      if (w != "within")
        throw invalid_argument("expected 'within DURATION' after the string, not '" +
                               printable(w) + "'");
      step.within = duration_arg(in, "within", &step.within_text);
      in.expect_end("the duration");
    }
    action = std::move(step);
  } else if (keyword == "break") {
    action = BreakStep{};
    in.expect_end("break");
  } else if (keyword == "framing-error") {
    action = FramingErrorStep{static_cast<std::uint8_t>(number_arg(in, "framing-error", 255))};
    in.expect_end("the byte");
  } else if (keyword == "inject") {
    const std::string_view name = in.at_end() ? std::string_view{} : in.word();
    const auto fault = fault_named(name);
    if (!fault)
      throw invalid_argument("inject wants a fault (" + fault_names() + "), not '" + std::string(name) + "'");
    action = InjectStep{*fault};
    in.expect_end("the fault");
  } else if (keyword == "reset") {
    action = ResetStep{};
    in.expect_end("reset");
  } else {
    throw invalid_argument("unknown step '" + printable(keyword) +
                           "' (wait, send, pot, expect, break, framing-error, inject, reset, repeat, end)");
  }
  return true;
}

namespace {

// Console bytes a step queues on the line (a break and a framing error are one frame).
std::size_t console_bytes(const Action& action) {
  // Escapes are decoded by now, so "r+\r" counts as three bytes.
  if (const auto* send = std::get_if<SendStep>(&action)) return send->bytes.size();
  if (std::holds_alternative<BreakStep>(action) || std::holds_alternative<FramingErrorStep>(action))
    return 1;
  return 0;
}

}  // namespace

Script parse_script(std::string_view text, const std::string& file) {
  // Open repeat blocks: where their steps begin, their count and their line.
  struct Block {
    std::size_t first;
    unsigned long count;
    int line;
    std::size_t bytes_before;  // console bytes of the script before the block
  };
  Script script{file, {}};
  // Used as a stack, so an end closes the innermost repeat. That block is fully unrolled before
  // the outer one ends: one step in a repeat of 2 inside a repeat of 3 becomes 2 steps and then 6.
  std::vector<Block> blocks;
  std::size_t bytes = 0;  // console bytes of the steps so far, repeats unrolled
  int line_number = 0;
  // Builds the exception without throwing it; callers write throw error(...).
  auto error = [&](int line, const std::string& message) {
    return ScriptError(printable(file) + ":" + std::to_string(line) + ": " + message);
  };
  const std::string too_much = "more than " + size_text(kMaxScriptConsoleBytes) + " on the console line";
  // An editor's byte-order mark is no part of the first step.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    ++line_number;
    // Without a final newline `nl` is npos, and substr then takes all that remains as the last
    // line. A newline at the very end does not produce an extra empty line.
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    try {
      LineReader in(line);
      if (in.at_end()) continue;
      // A second reader looks at the keyword so that `in` still stands at the start of the line
      // for the branches below.
      LineReader peek(line);
      const std::string_view keyword = peek.word();
      if (keyword == "repeat") {
        in.word();
        const unsigned long count = number_arg(in, "repeat", kMaxScriptSteps);
        in.expect_end("the count");
        blocks.push_back({script.steps.size(), count, line_number, bytes});
        continue;
      }
      if (keyword == "end") {
        in.word();
        in.expect_end("end");
        if (blocks.empty()) throw invalid_argument("'end' without 'repeat'");
        const Block block = blocks.back();
        blocks.pop_back();
        const std::size_t body = script.steps.size() - block.first;
        // The body was parsed like any other steps, so mistakes in it are still reported. Its
        // steps are then dropped and the byte count goes back to what it was before the block.
        if (block.count == 0) {
          script.steps.resize(block.first);
          bytes = block.bytes_before;
          continue;
        }
        if (body * block.count > kMaxScriptSteps)
          throw invalid_argument("the repeat of line " + std::to_string(block.line) +
                                 " unrolls to more than " + std::to_string(kMaxScriptSteps) +
                                 " steps");
        const std::size_t body_bytes = bytes - block.bytes_before;
        // The subtraction cannot wrap, because `bytes` is held to the limit after each step and
        // each repeat. With 10 bytes before the block, a body of 5 and a count of 4, the new total
        // is 10 + 20 = 30.
        if (body_bytes * block.count > kMaxScriptConsoleBytes - block.bytes_before)
          throw invalid_argument("the repeat of line " + std::to_string(block.line) + " queues " +
                                 too_much);
        bytes = block.bytes_before + body_bytes * block.count;
        script.steps.reserve(block.first + body * block.count);
        // Starts at 1 because the body already stands there once: a body of 2 steps with a count
        // of 3 appends 4. The copies keep their line numbers, so messages about them point at the
        // line in the script.
        for (unsigned long i = 1; i < block.count; ++i)
          for (std::size_t j = 0; j < body; ++j)
            script.steps.push_back(script.steps[block.first + j]);
        continue;
      }
      Action action;
      if (!parse_step(line, action)) continue;
      bytes += console_bytes(action);
      if (bytes > kMaxScriptConsoleBytes) throw invalid_argument("the script queues " + too_much);
      if (script.steps.size() >= kMaxScriptSteps)
        throw invalid_argument("the script has more than " + std::to_string(kMaxScriptSteps) +
                               " steps");
      script.steps.push_back({line_number, std::move(action)});
    } catch (const invalid_argument& e) {
      throw error(line_number, e.what());
    }
  }
  // Names the innermost repeat still open, which is the last one started.
  if (!blocks.empty()) throw error(blocks.back().line, "'repeat' without 'end'");
  return script;
}

// Failures to read the file carry no line number, since no line has been parsed; parse_script()
// places its own errors.
Script load_script(const std::string& path) {
  try {
    const InputFile file(path, "script");
    return parse_script(file.read_all(kMaxScriptFileBytes), path);
  } catch (const InputFileError& e) {
    throw ScriptError(e.what());
  }
}

std::string escape_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and break the range test and the
    // table index below. As unsigned it comes out as \xe9.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          // With two digits each time, a hex digit that follows as plain text is not drawn into
          // the escape. LineReader::quoted() reads the output back to the same bytes.
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
  }
  return out;
}

}  // namespace sim::app
