/*
 * Checks which Host and Origin values pass for port 8042, then how real servers bind on the
 * loopback address. The name checks are plain functions and open no socket.
 */
#include "web/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace sim::web {
namespace {

TEST(ServerNames, HostMustBeAnAddressOrLocalhostWithOurPort) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8042", true},  {"localhost:8042", true},     {"[::1]:8042", true},
      {"192.168.1.5:8042", true},  // the address itself, when serving on the network
      {"127.0.0.1:8043", false}, {"127.0.0.1", false},         {"evil.example:8042", false},
      {"localhost.evil.example:8042", false}, {"127.0.0.1.nip.io:8042", false}, {":8042", false},
      {"[::1:8042", false},      {"127.0.0.1:99999", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, 8042), c.allowed) << c.host;
}

// The fourth case names this machine in both places, yet is refused because the two texts differ.
TEST(ServerNames, OriginMustBeTheSameHost) {
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:8042", "127.0.0.1:8042", 8042));
  EXPECT_TRUE(origin_allowed("http://localhost:8042", "localhost:8042", 8042));
  EXPECT_FALSE(origin_allowed("http://evil.example", "127.0.0.1:8042", 8042));
  EXPECT_FALSE(origin_allowed("http://localhost:8042", "127.0.0.1:8042", 8042));
  EXPECT_FALSE(origin_allowed("https://127.0.0.1:8042", "127.0.0.1:8042", 8042));
  EXPECT_FALSE(origin_allowed("null", "127.0.0.1:8042", 8042));
  EXPECT_FALSE(origin_allowed("", "127.0.0.1:8042", 8042));
}

// Port 0 lets the system pick a free port. While first holds it, second starts at the same number,
// finds it in use and moves upwards, so its port must be greater.
TEST(Server, TakesTheNextPortWhenTaken) {
  Server first({.address = "127.0.0.1", .port = 0});
  const std::uint16_t taken = first.port();
  Server second({.address = "127.0.0.1", .port = taken});
  EXPECT_GT(second.port(), taken);
  EXPECT_EQ(second.url(), "http://127.0.0.1:" + std::to_string(second.port()) + "/");
}

// The address is parsed before any socket is opened, so this fails whatever ports are free.
TEST(Server, BadAddressIsOneLine) {
  try {
    Server s({.address = "not-an-address", .port = 0});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "--web not-an-address: not an IP address");
  }
}

}  // namespace
}  // namespace sim::web
