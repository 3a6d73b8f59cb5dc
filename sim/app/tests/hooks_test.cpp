// The run hooks of sinuvo-sim on a real board running a tiny image: the debugger stub's
// and the pseudo-terminal's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/gdb_hook.h"
#include "app/pty_hook.h"
#include "board/board.h"
#include "core/cpu.h"
#include "debug/rsp.h"
#include "image/elf_image.h"

namespace sim::app {
namespace {

constexpr std::uint32_t kRccApb1enr = 0x4002'101C, kUsart2En = 1u << 17;
constexpr std::uint32_t kUsartCr1 = 0x4000'4400, kUsartBrr = 0x4000'440C;

class HookTest : public ::testing::Test {
 protected:
  HookTest() {
    board_.load(ElfImage::load(SIM_TEST_IMAGES "/idle.elf"));
    board_.run_for(microseconds(10));
  }

  Board board_;
  debug::BoardTarget target_{board_};
};

TEST_F(HookTest, TheConsoleRateIsReadFromTheUsartAsProgrammed) {
  board_.write32(kRccApb1enr, board_.read32(kRccApb1enr) | kUsart2En);
  board_.write32(kUsartBrr, 69);            // 8 MHz / 69 = 115942 baud
  board_.write32(kUsartCr1, 1u | 1u << 2);  // UE, RE
  EXPECT_NEAR(*firmware_console_rate(board_), 115942.0, 1.0);
}

TEST_F(HookTest, TheConsoleRateIsLookedUpWithoutTouchingAClockedOffUsart) {
  const auto before = board_.diagnostics().count();
  EXPECT_FALSE(firmware_console_rate(board_));  // USART2's clock is still off
  PtyHook hook;
  hook.attach(board_);
  for (int i = 0; i < 3; ++i) {
    board_.run_for(milliseconds(1));
    EXPECT_TRUE(hook.poll(board_, Halt::Running));
  }
  EXPECT_EQ(board_.diagnostics().count(), before);
  nlohmann::json report;
  hook.finish(board_);
  hook.add_to_report(report);
  EXPECT_TRUE(report["console"]["firmware_baud"].is_null()) << report.dump();
  EXPECT_TRUE(report["console"]["client_baud"].is_null()) << report.dump();
}

// The run may poll the hooks again before the board has run another instruction; the
// debugger must hear of a breakpoint stop once.
TEST_F(HookTest, TheHookTellsEachStopOnce) {
  target_.reset();
  const std::uint32_t nop = board_.cpu().reg(15) + 2;
  GdbHook hook(debug::ServerOptions{});
  hook.attach(board_);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(hook.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // The debugger: a breakpoint, then "continue" after every stop it is told of.
  std::atomic<bool> done = false;
  std::atomic<int> stops = 0;
  std::thread debugger([&] {
    char z0[32];
    std::snprintf(z0, sizeof z0, "Z0,%x,2", nop);
    const std::string start = debug::frame("QStartNoAckMode") + debug::frame(z0) + debug::frame("c");
    (void)!send(client, start.data(), start.size(), 0);
    std::string got;
    while (!done) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[1024];
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      for (auto at = got.find("$T05"); at != std::string::npos; at = got.find("$T05")) {
        got.erase(0, at + 4);
        ++stops;
        (void)!send(client, "$c#63", 5, 0);
      }
    }
  });
  ASSERT_TRUE(hook.poll(board_, Halt::Running));  // attaches, halts, waits for the "c"
  EXPECT_EQ(board_.run_for(milliseconds(1)), Halt::Breakpoint);
  ASSERT_TRUE(hook.poll(board_, Halt::Breakpoint));  // tells the stop, waits for the "c"
  ASSERT_TRUE(hook.poll(board_, Halt::Breakpoint));  // nothing ran since: nothing to tell
  EXPECT_EQ(board_.run_for(milliseconds(1)), Halt::Running);  // past the breakpoint, spinning
  ASSERT_TRUE(hook.poll(board_, Halt::Running));
  done = true;
  debugger.join();
  EXPECT_EQ(stops, 1);
  close(client);
  hook.finish(board_);
}

}  // namespace
}  // namespace sim::app
