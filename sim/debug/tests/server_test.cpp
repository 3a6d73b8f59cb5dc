/*
 * Runs the debug server against a fake target over real loopback sockets, with client and server
 * on one thread. Nothing moves on the server side unless a test calls poll() or run(), so each
 * helper that waits for an answer polls the server itself. The tests follow a connection from
 * attach to detach, kill or loss, and check after each step whether the target may run. They also
 * cover a second client, clients that read late or not at all, the listen queue and failures to
 * bind.
 */
#include "debug/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "fake_target.h"

namespace sim::debug {
namespace {

// A debugger's end of the connection, served by the same thread as the stub.
class Client {
 public:
  // `receive_buffer` (bytes, 0: the system's) keeps a client that does not read from
  // soaking up much in its own socket.
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer has to be set before connect(), because TCP settles its window scaling
    // during the handshake.
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen queue, so this returns although the
    // server, on the same thread, has not accepted yet.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  // May be called more than once: fd_ is -1 after the first call, and the destructor then does
  // nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // What has arrived after one poll of the server, without waiting for a whole packet.
  std::string receive_some(Server& server) {
    server.poll(1);
    std::string got;
    char buffer[65536];
    ssize_t n;
    // Ends when nothing is waiting, and equally when the peer has closed or the read fails; the
    // caller sees only the bytes that came before.
    while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  // ASSERT_EQ returns from the enclosing function, which therefore must be void; the calling test
  // goes on after a failure here.
  void send_raw(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
  void send_packet(std::string_view payload) { send_raw(frame(payload)); }
  // Everything that has arrived, polling the server meanwhile.
  std::string receive(Server& server) {
    std::string got;
    // Gives up after 50 rounds, so a request answered by an ack alone uses them all and returns
    // "+".
    for (int round = 0; round < 50; ++round) {
      server.poll(10);
      pollfd p{fd_, POLLIN, 0};
      while (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // A close by the server is made visible in the text, so a test can compare for
        // "+<closed>".
        if (n <= 0) return got + "<closed>";
        got.append(buffer, static_cast<std::size_t>(n));
      }
      // Complete means that two checksum digits follow the last '#'. In "+$T05#b9" the '#' is at
      // index 5 and the size is 8, which is just enough. A trailing '+' keeps the loop waiting for
      // what comes after it.
      if (!got.empty() && got.back() != '+' && got.find('#') != std::string::npos &&
          got.size() >= got.rfind('#') + 3) {
        return got;
      }
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(target_, options,
                                       [this](const std::string& line) { log_.push_back(line); });
    std::string error;
    ASSERT_TRUE(server_->listen(error)) << error;
    ASSERT_NE(server_->port(), 0);
  }
  std::unique_ptr<Client> connect(int receive_buffer = 0) {
    auto client = std::make_unique<Client>(server_->port(), receive_buffer);
    EXPECT_TRUE(client->connected());
    // The connection is already established in the kernel; this poll lets the server accept it and
    // halt the target.
    server_->poll(100);
    return client;
  }
  bool logged(std::string_view text) const {
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The server is declared last and so destroyed first, while the target it was given and the log
  // its callback writes to still exist.
  FakeTarget target_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AttachingHaltsARunningTargetAndDetachingLetsItGo) {
  start();
  EXPECT_TRUE(server_->target_may_run());
  auto client = connect();
  EXPECT_TRUE(server_->client_connected());
  EXPECT_FALSE(server_->target_may_run());
  client->send_packet("?");
  EXPECT_EQ(client->receive(*server_), "+" + frame("T05"));
  client->send_packet("D");
  // A search rather than a comparison, since an ack precedes the reply and "<closed>" may follow
  // it.
  EXPECT_NE(client->receive(*server_).find(frame("OK")), std::string::npos);
  EXPECT_FALSE(server_->client_connected());
  EXPECT_TRUE(server_->target_may_run());
}

TEST_F(ServerTest, ADroppedConnectionOrGarbageNeverEndsTheService) {
  start();
  target_.memory[0] = 0x5A;
  {
    auto client = connect();
    client->send_packet("Z0,8000130,2");
    client->receive(*server_);
    EXPECT_EQ(target_.breakpoints.size(), 1u);
    // No '#' and no checksum, so the server still has an open packet when the client's destructor
    // closes the socket.
    client->send_raw("$m20000000");  // and gone mid-packet
  }
  server_->poll(100);
  EXPECT_FALSE(server_->client_connected());
  EXPECT_TRUE(target_.breakpoints.empty());  // a lost debugger leaves nothing behind
  EXPECT_TRUE(logged("connection closed"));

  auto next = connect();
  // The payload "zz" sums to 0xf4 modulo 256, not 00, so this frame is damaged; the valid request
  // behind it must still be answered.
  next->send_raw("garbage\xff$zz#00");
  next->send_packet("m20000000,1");
  EXPECT_NE(next->receive(*server_).find(frame("5a")), std::string::npos);
}

TEST_F(ServerTest, WaitForClientHoldsTheTargetUntilTheDebuggerResumesIt) {
  start(ServerOptions{.wait_for_client = true});
  EXPECT_FALSE(server_->target_may_run());
  auto client = connect();
  // Attaching alone does not release the target; the "c" below does.
  EXPECT_FALSE(server_->target_may_run());
  client->send_packet("c");
  client->receive(*server_);
  EXPECT_TRUE(server_->target_may_run());
}

TEST_F(ServerTest, ContinueRunsSlicesUntilTheTargetStops) {
  start();
  auto client = connect();
  client->send_packet("QStartNoAckMode");
  // Takes the reply out of the socket, so that the comparison at the end sees the stop reply
  // alone.
  client->receive(*server_);
  client->send_packet("c");
  target_.slices_until_stop = 3;
  target_.scripted_stop = Stop{Stop::Kind::Bkpt};
  int rounds = 0;
  // The target may not run before the "c" has been read either, so the loop ends on a halt only
  // once a slice has run. The 100 rounds bound a test that goes wrong.
  server_->run([&] { return ++rounds < 100 && !(target_.slices > 0 && !server_->target_may_run()); });
  // Three slices pass without a stop and the fourth reports it.
  EXPECT_EQ(target_.slices, 4);
  EXPECT_EQ(client->receive(*server_), frame("T05"));
}

TEST_F(ServerTest, CtrlCStopsARunningTarget) {
  start();
  auto client = connect();
  client->send_packet("QStartNoAckMode");
  client->receive(*server_);
  client->send_packet("c");
  int rounds = 0;
  server_->run([&] {
    // The first rounds let the server read the "c" and run some slices; the interrupt then meets a
    // running target.
    if (rounds == 5) client->send_raw("\x03");
    return ++rounds < 100 && !(rounds > 5 && !server_->target_may_run());
  });
  EXPECT_GT(target_.slices, 0);
  // Signal 2 is SIGINT, which tells an interrupt from the SIGTRAP (5) of a breakpoint.
  EXPECT_EQ(client->receive(*server_), frame("T02"));
}

TEST_F(ServerTest, ASecondDebuggerIsTurnedAway) {
  start();
  auto first = connect();
  // This connect succeeds in the kernel's queue; the refusal shows only as a close without a
  // single byte of protocol.
  Client second(server_->port());
  server_->poll(100);
  EXPECT_EQ(second.receive(*server_), "<closed>");
  EXPECT_TRUE(logged("refused a second debugger"));
  first->send_packet("?");
  EXPECT_EQ(first->receive(*server_), "+" + frame("T05"));
}

TEST_F(ServerTest, KillResetsTheBoard) {
  start();
  auto client = connect();
  client->send_packet("k");
  // The packet is acknowledged but gets no reply packet before the server closes.
  EXPECT_EQ(client->receive(*server_), "+<closed>");
  EXPECT_EQ(target_.resets, 1);
  EXPECT_TRUE(server_->target_may_run());
}

TEST_F(ServerTest, ABkptWithNobodyAttachedWaitsForTheNextDebugger) {
  start();
  // Reports a stop by hand, as if a slice had just ended, with no client there to be told.
  server_->slice_done(Stop{Stop::Kind::Bkpt});
  EXPECT_FALSE(server_->target_may_run());
  auto client = connect();
  client->send_packet("?");
  EXPECT_EQ(client->receive(*server_), "+" + frame("T05"));
}

TEST_F(ServerTest, ListensOnTheLoopbackOnlyUnlessToldOtherwise) {
  start();
  // Bound to 127.0.0.1 itself, not to every address of the machine.
  EXPECT_TRUE(logged("waiting for a debugger on 127.0.0.1:"));

  Server v6(target_, ServerOptions{.address = "::1"}, [](const std::string&) {});
  std::string error;
  if (!v6.listen(error)) GTEST_SKIP() << "no IPv6 loopback here: " << error;
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(v6.port());
  address.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  v6.poll(100);
  EXPECT_TRUE(v6.client_connected());
  close(fd);
}

TEST_F(ServerTest, AClientThatDoesNotReadIsDroppedWithoutHoldingUpTheStub) {
  // The socket's own buffers are small here, so little needs to pile up.
  start(ServerOptions{.max_unsent = 64 * 1024});
  auto client = connect(4096);
  // Each answer is 16 KB of hex; the client asks on and on and never reads. Every poll
  // returns at once (a stub that waited on the socket would sit in here for seconds).
  const std::string ask = frame("m20000000,2000");
  // 0x2000 bytes give 16,384 hex digits, 16,388 bytes once framed. Four such answers the socket
  // does not take are 65,552 bytes, already over the limit of 65,536.
  for (int round = 0; round < 5000 && server_->client_connected(); ++round) {
    client->send_raw(ask);
    server_->poll(0);
  }
  EXPECT_FALSE(server_->client_connected());
  EXPECT_TRUE(logged("does not read its replies")) << (log_.empty() ? "" : log_.back());
  EXPECT_TRUE(server_->target_may_run()) << "the board runs on without it";
  auto next = connect();
  next->send_packet("?");
  EXPECT_EQ(next->receive(*server_), "+" + frame("T05"));
}

TEST_F(ServerTest, ASlowReaderGetsEveryAnswerInOrder) {
  // More than the system's socket buffers hold (4 MB at most), less than the stub keeps.
  start(ServerOptions{.max_unsent = 16 << 20});
  target_.memory[0] = 0x5A;
  auto client = connect(4096);
  client->send_packet("QStartNoAckMode");
  client->receive(*server_);
  std::string expected;
  // 400 answers of 16,388 bytes make about 6.5 MB: above the 4 MB of socket buffers and below the
  // 16 MB limit, so the client must not be dropped.
  for (int i = 0; i < 400; ++i) {
    client->send_packet("m20000000,2000");
    server_->poll(0);
    expected += frame("5a" + std::string(2 * 0x2000 - 2, '0'));
  }
  // Only now does it read: the answers the socket did not take waited in the stub.
  std::string got;
  for (int round = 0; round < 20'000 && got.size() < expected.size(); ++round)
    got += client->receive_some(*server_);
  EXPECT_EQ(got.size(), expected.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(server_->client_connected());
}

TEST_F(ServerTest, QuickReconnectsAreQueuedNotTurnedAway) {
  // Nobody accepts while these connect: the listen queue must take all of them at once
  // (with room for one, the third would wait for the kernel's one-second retry).
  start();
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that a connection the queue does not take stays pending instead of stalling
    // the loop.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    fds.push_back(fd);
  }
  for (const int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 1) << "connection " << &fd - fds.data() << " still waiting";
    // A socket becomes writable when its connect fails as well, so the result is read from
    // SO_ERROR. Starting at -1 makes a failed getsockopt show up too.
    int error = -1;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    EXPECT_EQ(error, 0);
    close(fd);
  }
}

TEST_F(ServerTest, APortInUseIsAClearError) {
  start();
  // Takes the port the first server is bound to at this moment, so that listen() must fail.
  Server second(target_, ServerOptions{.port = server_->port()}, [](const std::string&) {});
  std::string error;
  EXPECT_FALSE(second.listen(error));
  EXPECT_NE(error.find(std::to_string(server_->port())), std::string::npos) << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim::debug
