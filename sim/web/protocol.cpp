/*
 * Turns one text message from a tab into one typed Command, or throws ProtocolError saying what is
 * wrong. parse_command checks the JSON shape, reads the type and hands the values to small
 * checkers for kind and range, so a Command is built only from values that passed. A scope message
 * starts from the tab's present settings. error_message builds the JSON reply that carries an
 * error's text.
 */
#include "web/protocol.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace sim::web {

namespace {

using nlohmann::json;

// The reference points into message, so it is valid only as long as that JSON value lives.
const json& field(const json& message, const char* name) {
  const auto it = message.find(name);
  if (it == message.end()) throw ProtocolError(std::string("missing \"") + name + "\"");
  return *it;
}

double number(const json& value, const char* name, double min, double max) {
  if (!value.is_number()) throw ProtocolError(std::string("\"") + name + "\" must be a number");
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < min || v > max) {
    char text[160];
    std::snprintf(text, sizeof text, "\"%s\" out of range %g..%g", name, min, max);
    throw ProtocolError(text);
  }
  return v;
}

bool boolean(const json& value, const char* name) {
  if (!value.is_boolean()) throw ProtocolError(std::string("\"") + name + "\" must be true or false");
  return value.get<bool>();
}

std::string word(const json& value, const char* name) {
  if (!value.is_string()) throw ProtocolError(std::string("\"") + name + "\" must be a string");
  return value.get<std::string>();
}

// s is a copy: fields the message leaves out keep their value, and a throw on a later field leaves
// the caller's settings unchanged even if earlier fields were good.
ScopeSettings scope_settings(const json& m, ScopeSettings s) {
  for (const auto& [key, value] : m.items()) {
    // The message's own type is among the items and would otherwise fail as an unknown setting.
    if (key == "type") continue;
    if (key == "per_div") {
      s.seconds_per_div = number(value, "per_div", ScopeSettings::kMinPerDiv, ScopeSettings::kMaxPerDiv);
    } else if (key == "trigger_channel") {
      s.trigger_channel = static_cast<int>(number(value, "trigger_channel", 1, 2));
    } else if (key == "trigger_volts") {
      s.trigger_volts = number(value, "trigger_volts", -5, 5);
    } else if (key == "slope") {
      const std::string v = word(value, "slope");
      if (v == "rising") s.slope = Slope::Rising;
      else if (v == "falling") s.slope = Slope::Falling;
      else throw ProtocolError("\"slope\" is rising or falling");
    } else if (key == "mode") {
      const std::string v = word(value, "mode");
      if (v == "auto") s.mode = TriggerMode::Auto;
      else if (v == "normal") s.mode = TriggerMode::Normal;
      else if (v == "single") s.mode = TriggerMode::Single;
      else throw ProtocolError("\"mode\" is auto, normal or single");
    } else if (key == "running") {
      s.running = boolean(value, "running");
    } else if (key == "raw_window") {
      s.raw_window_seconds = number(value, "raw_window", 10e-6, 1e-3);
    } else {
      throw ProtocolError("unknown scope setting \"" + key.substr(0, 40) + "\"");
    }
  }
  return s;
}

}  // namespace

std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::Realtime: return "realtime";
    case RunMode::Multiple: return "multiple";
    case RunMode::Fast: return "fast";
    case RunMode::Pause: return "pause";
  }
  return "realtime";
}

Command parse_command(std::string_view text, const ScopeSettings& scope) {
  // With exceptions off, bad text comes back as a discarded value, which is then reported as a
  // ProtocolError like the other failures.
  const json m = json::parse(text, nullptr, false);
  if (m.is_discarded()) throw ProtocolError("not JSON");
  if (!m.is_object()) throw ProtocolError("a message is a JSON object");
  const std::string type = word(field(m, "type"), "type");
  if (type == "keys") {
    std::string bytes = word(field(m, "data"), "data");
    // size() counts UTF-8 bytes, not characters, so 128 two-byte letters already fill the limit.
    if (bytes.empty() || bytes.size() > kMaxKeys)
      throw ProtocolError("\"data\" holds 1.." + std::to_string(kMaxKeys) + " bytes");
    return KeysCommand{std::move(bytes)};
  }
  if (type == "trimmer") {
    const double code = number(field(m, "code"), "code", 0, 4095);
    // The range was checked first, so the cast below fits 16 bits; 2048.0 passes and 2048.5 is
    // refused.
    if (code != std::floor(code)) throw ProtocolError("\"code\" must be a whole number");
    return TrimmerCommand{static_cast<std::uint16_t>(code)};
  }
  if (type == "reset") return ResetCommand{};
  if (type == "run") {
    const std::string mode = word(field(m, "mode"), "mode");
    if (mode == "realtime") return RunCommand{RunMode::Realtime};
    if (mode == "fast") return RunCommand{RunMode::Fast};
    if (mode == "pause") return RunCommand{RunMode::Pause};
    // Only this mode reads a factor; the others ignore one that is sent and keep the default 1.
    if (mode == "multiple") return RunCommand{RunMode::Multiple, number(field(m, "factor"), "factor", kMinFactor, kMaxFactor)};
    throw ProtocolError("\"mode\" is realtime, multiple, fast or pause");
  }
  if (type == "scope") return ScopeCommand{scope_settings(m, scope)};
  if (type == "audio") return AudioCommand{boolean(field(m, "on"), "on")};
  throw ProtocolError("unknown message type \"" + type.substr(0, 40) + "\"");
}

std::string error_message(std::string_view text) {
  // Cutting a name to 40 bytes can split a UTF-8 character; the replace handler puts a substitute
  // character there, where the default handler would throw.
  return json{{"type", "error"}, {"message", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace sim::web
