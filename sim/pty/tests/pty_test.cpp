#include "pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sim::pty {
namespace {

// A terminal program's end: opens the path, sets raw mode and a rate.
class Client {
 public:
  Client(const std::string& path, speed_t speed = B115200) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool open_ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(std::string_view bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // What arrives within a short wait (the pty passes bytes at once).
  std::string receive() {
    std::string got;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      char buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytes the client sent, waiting briefly for them to cross.
std::string read_from(Pty& pty) {
  std::string got;
  for (int i = 0; i < 20 && got.empty(); ++i) {
    pollfd p{pty.master_fd(), POLLIN, 0};
    ::poll(&p, 1, 10);
    const auto bytes = pty.read(4096);
    got.assign(bytes.begin(), bytes.end());
  }
  return got;
}

TEST(Pty, ByteForByteBothWaysWhileAClientIsAttached) {
  Pty pty;
  EXPECT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();
  EXPECT_FALSE(pty.poll_client());
  Client client(pty.path());
  ASSERT_TRUE(client.open_ok());
  client.send("r");  // typed before the board has seen the client arrive
  EXPECT_TRUE(pty.poll_client());
  EXPECT_EQ(read_from(pty), "r");

  // The menu's line ends and padding zeros pass untouched.
  const std::string menu("\n\rGENERATOR\n\r-----\n\r\0\0\0\0", 23);
  pty.write(bytes_of(menu));
  EXPECT_EQ(client.receive(), menu);
  client.send("r+\re");
  EXPECT_EQ(read_from(pty), "r+\re");
}

TEST(Pty, OutputWithNobodyAttachedIsLostAndAttachingLaterWorks) {
  Pty pty;
  pty.poll_client();
  pty.write(bytes_of("lost"));
  {
    Client first(pty.path());
    EXPECT_TRUE(pty.poll_client());
    EXPECT_EQ(first.receive(), "");
    pty.write(bytes_of("unread"));  // the client leaves without reading it
  }
  EXPECT_FALSE(pty.poll_client());
  pty.write(bytes_of("lost too"));
  EXPECT_TRUE(pty.read(4096).empty());

  Client second(pty.path());
  EXPECT_TRUE(pty.poll_client());
  pty.write(bytes_of("frekvence1:     00150 Hz\r"));
  EXPECT_EQ(second.receive(), "frekvence1:     00150 Hz\r");
}

// The board reads no more than the line has room for; the rest stays in the terminal's
// queue, and a client that goes on writing is made to wait, as by a real adapter.
TEST(Pty, ReadsAtMostWhatIsAskedAndTheClientMeetsBackPressure) {
  Pty pty;
  Client client(pty.path());
  ASSERT_TRUE(pty.poll_client());
  client.send("0123456789");
  pollfd p{pty.master_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  const auto first = pty.read(4);
  EXPECT_EQ(std::string(first.begin(), first.end()), "0123");
  EXPECT_EQ(read_from(pty), "456789");

  const std::string chunk(4096, 'x');
  std::size_t accepted = 0;
  while (accepted < (64u << 20)) {
    const ssize_t n = ::write(client.fd(), chunk.data(), chunk.size());
    if (n <= 0) break;
    accepted += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(accepted, 1u << 20);  // the terminal's own queue, no more
}

TEST(Pty, TheClientsRateIsSeenFromTheBoardSide) {
  Pty pty;
  const struct {
    speed_t constant;
    std::uint32_t baud;
  } cases[] = {{B9600, 9600}, {B115200, 115200}, {B230400, 230400}, {B57600, 57600}};
  for (const auto& c : cases) {
    Client client(pty.path(), c.constant);
    EXPECT_EQ(pty.client_rate(), c.baud);
  }
}

}  // namespace
}  // namespace sim::pty
