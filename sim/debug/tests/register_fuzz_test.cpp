// Random register writes through the debugger into every peripheral window of the real
// image's board, the forbidden DMA combination among them: after each batch the board
// runs, and it must always answer an interrupt with a stop reply and end on SIGTERM.
// The wall-clock bounds are generous (a loaded machine); the latencies seen are printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "testing/child_process.h"

namespace {

using namespace std::chrono_literals;
using sim::testing::ChildProcess;

struct Window {
  std::uint32_t base, size;
};
// TIM2, TIM3, TIM14, USART2, PWR, SYSCFG, ADC, TIM1, DMA1, RCC, FLASH, GPIOA, and the
// core's SysTick, NVIC and SCB.
constexpr Window kWindows[] = {
    {0x4000'0000, 0x400}, {0x4000'0400, 0x400}, {0x4000'2000, 0x400}, {0x4000'4400, 0x400},
    {0x4000'7000, 0x400}, {0x4001'0000, 0x400}, {0x4001'2400, 0x400}, {0x4001'2C00, 0x400},
    {0x4002'0000, 0x400}, {0x4002'1000, 0x400}, {0x4002'2000, 0x400}, {0x4800'0000, 0x400},
    {0xE000'E010, 0x10},  {0xE000'E100, 0x400}, {0xE000'ED00, 0x40},
};
constexpr int kRounds = 25, kWritesPerRound = 40;

class Rsp {
 public:
  explicit Rsp(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int on = 1;  // an ack and the next packet go out at once, as GDB's do
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Rsp() { ::close(fd_); }
  bool connected() const { return connected_; }
  void raw(std::string_view bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void packet(const std::string& payload) {
    unsigned sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    raw("$" + payload + tail);
  }
  // The next reply's payload, acknowledged; nullopt if none came within `limit`.
  std::optional<std::string> reply(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto start = buffer_.find('$');
      const auto hash = start == std::string::npos ? std::string::npos : buffer_.find('#', start);
      if (hash != std::string::npos && buffer_.size() >= hash + 3) {
        std::string payload = buffer_.substr(start + 1, hash - start - 1);
        buffer_.erase(0, hash + 3);
        raw("+");
        return payload;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string le_hex(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return text;
}

std::string write_packet(std::uint32_t address, std::uint32_t value) {
  char head[32];
  std::snprintf(head, sizeof head, "M%x,4:", address);
  return head + le_hex(value);
}

TEST(RegisterFuzz, TheBoardAlwaysAnswersInterruptsAndSigterm) {
  if (access(SINUVO_FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF;
  char dir[] = "/tmp/sinuvo-fuzz-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/long.txt";
  std::ofstream(script) << "wait 100000s\n";
  ChildProcess sim({SINUVO_SIM, "--gdb", "0", "--gdb-wait", "--script", script, SINUVO_FIRMWARE_ELF});
  ASSERT_TRUE(sim.wait_for("waiting for a debugger on 127.0.0.1:", 10s, true)) << sim.err();
  const int port = std::atoi(sim.err().c_str() + sim.err().find("127.0.0.1:") + 10);
  Rsp rsp(port);
  ASSERT_TRUE(rsp.connected());
  rsp.packet("?");
  ASSERT_TRUE(rsp.reply(5000ms));

  // Let the image boot first, so that its streams and console run under the writes.
  rsp.packet("c");
  usleep(200'000);
  rsp.raw("\x03");
  ASSERT_TRUE(rsp.reply(5000ms)) << sim.err();

  std::mt19937 rng(20240612);
  auto longest = std::chrono::steady_clock::duration::zero();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kWritesPerRound; ++i) {
      const Window& w = kWindows[rng() % std::size(kWindows)];
      const std::uint32_t address = w.base + (rng() % (w.size / 4)) * 4;
      rsp.packet(write_packet(address, static_cast<std::uint32_t>(rng())));
      ASSERT_TRUE(rsp.reply(5000ms)) << "write to 0x" << std::hex << address << "\n" << sim.err();
    }
    if (round == kRounds / 2) {
      // DMA1 channel 1: one item, memory to memory, circular, enabled.
      for (const auto& [address, value] : {std::pair{0x4002'0008u, 0u}, std::pair{0x4002'000Cu, 1u},
                                           std::pair{0x4002'0010u, 0x2000'0000u}, std::pair{0x4002'0014u, 0x2000'0100u},
                                           std::pair{0x4002'0008u, 0x4021u}}) {
        rsp.packet(write_packet(address, value));
        ASSERT_TRUE(rsp.reply(5000ms));
      }
    }
    rsp.packet("c");
    usleep(5'000);
    const auto asked = std::chrono::steady_clock::now();
    rsp.raw("\x03");
    const auto stop = rsp.reply(5000ms);
    ASSERT_TRUE(stop) << sim.err();
    longest = std::max(longest, std::chrono::steady_clock::now() - asked);
    // A stop reply, or the board halted by what was written (a fault, Error_Handler).
    EXPECT_TRUE(stop->starts_with("T") || stop->starts_with("S") || stop->starts_with("W")) << *stop;
    if (stop->starts_with("W")) break;  // the run ended (an exit): nothing more to write to
  }
  std::printf("longest wait for a stop reply: %.1f ms\n",
              std::chrono::duration<double, std::milli>(longest).count());

  rsp.packet("c");
  usleep(5'000);
  const auto asked = std::chrono::steady_clock::now();
  sim.signal(SIGTERM);
  const auto status = sim.wait_exit(5s);
  ASSERT_TRUE(status) << "SIGTERM not served";
  std::printf("SIGTERM served in %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_TRUE(*status == 128 + SIGTERM || *status == 3) << *status << "\n" << sim.err();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
