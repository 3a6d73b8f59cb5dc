/*
 * Checks how JSON text from a browser tab becomes a typed command, and how bad text is refused.
 * parse_command() returns a variant, so each good case takes out the alternative it expects, and
 * std::get throws if another one is held. It also takes the current scope settings, which a scope
 * message changes in part. Bad text must end in a ProtocolError.
 */
#include "web/protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sim::web {
namespace {

TEST(Protocol, GoodMessages) {
  const ScopeSettings base;
  EXPECT_EQ(std::get<KeysCommand>(parse_command(R"({"type":"keys","data":"r+"})", base)).bytes, "r+");
  EXPECT_EQ(std::get<TrimmerCommand>(parse_command(R"({"type":"trimmer","code":4095})", base)).code, 4095);
  EXPECT_EQ(std::get<TrimmerCommand>(parse_command(R"({"type":"trimmer","code":0})", base)).code, 0);
  EXPECT_TRUE(std::holds_alternative<ResetCommand>(parse_command(R"({"type":"reset"})", base)));
  const auto run = std::get<RunCommand>(parse_command(R"({"type":"run","mode":"multiple","factor":0.5})", base));
  EXPECT_EQ(run.mode, RunMode::Multiple);
  EXPECT_DOUBLE_EQ(run.factor, 0.5);
  EXPECT_TRUE(std::get<AudioCommand>(parse_command(R"({"type":"audio","on":true})", base)).on);
}

// The trigger level is set to a value the message does not name, so losing the base settings would
// show in the last check.
TEST(Protocol, ScopeMessageChangesOnlyWhatItNames) {
  ScopeSettings base;
  base.trigger_volts = 2.0;
  const auto s = std::get<ScopeCommand>(
      parse_command(R"({"type":"scope","per_div":1e-5,"slope":"falling","mode":"single","running":false})", base)).settings;
  EXPECT_DOUBLE_EQ(s.seconds_per_div, 1e-5);
  EXPECT_EQ(s.slope, Slope::Falling);
  EXPECT_EQ(s.mode, TriggerMode::Single);
  EXPECT_FALSE(s.running);
  EXPECT_DOUBLE_EQ(s.trigger_volts, 2.0);  // left as it was
}

TEST(Protocol, BadMessagesSayWhatIsWrong) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"[1]", "JSON object"},
      {R"({"data":"r"})", "missing \"type\""},
      {R"({"type":7})", "\"type\" must be a string"},
      {R"({"type":"exec","cmd":"ls"})", "unknown message type \"exec\""},
      {R"({"type":"keys"})", "missing \"data\""},
      {R"({"type":"keys","data":""})", "1..256 bytes"},
      {R"({"type":"keys","data":5})", "must be a string"},
      {R"({"type":"trimmer","code":4096})", "out of range 0..4095"},
      {R"({"type":"trimmer","code":-1})", "out of range 0..4095"},
      {R"({"type":"trimmer","code":1.5})", "whole number"},
      {R"({"type":"trimmer","code":"12"})", "must be a number"},
      {R"({"type":"run","mode":"warp"})", "realtime, multiple, fast or pause"},
      {R"({"type":"run","mode":"multiple","factor":1000})", "out of range"},
      {R"({"type":"run","mode":"multiple"})", "missing \"factor\""},
      {R"({"type":"scope","per_div":1})", "out of range"},
      {R"({"type":"scope","per_div":1e-6})", "out of range"},
      {R"({"type":"scope","trigger_channel":3})", "out of range 1..2"},
      {R"({"type":"scope","slope":"up"})", "rising or falling"},
      {R"({"type":"scope","path":"/etc/passwd"})", "unknown scope setting \"path\""},
      {R"({"type":"audio","on":1})", "true or false"},
  };
  // The expected text needs to be only a part of the error, so wording around it may change. A
  // case that is accepted records a failure and the loop goes on, so one run shows all such cases.
  for (const auto& c : cases) {
    try {
      parse_command(c.text, ScopeSettings{});
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ProtocolError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << " -> " << e.what();
    }
  }
  // One byte over the limit; the table above has the other end, the empty string.
  const std::string long_keys = R"({"type":"keys","data":")" + std::string(kMaxKeys + 1, 'x') + "\"}";
  EXPECT_THROW(parse_command(long_keys, ScopeSettings{}), ProtocolError);
}

// The byte 0xff is not valid UTF-8 and 0x01 may not stand raw in a JSON string. If either got
// through as it is, parse() would throw and fail the test.
TEST(Protocol, ErrorMessageIsValidJsonWhateverItQuotes) {
  const auto text = error_message("unknown message type \"\xff\x01\"");
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["type"], "error");
}

}  // namespace
}  // namespace sim::web
