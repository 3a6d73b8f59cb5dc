// The debugger's and the pseudo-terminal's views of a real board running a tiny image.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/cpu.h"
#include "debug/board_target.h"
#include "debug/gdb_hook.h"
#include "debug/rsp.h"
#include "image/elf_image.h"
#include "base/diagnostics.h"
#include "pty/pty_hook.h"

namespace sim::debug {
namespace {

constexpr std::uint32_t kRccApb1enr = 0x4002'101C, kUsart2En = 1u << 17;
constexpr std::uint32_t kUsartCr1 = 0x4000'4400, kUsartBrr = 0x4000'440C;
constexpr std::uint32_t kUsartIsr = 0x4000'441C, kUsartRdr = 0x4000'4424;
constexpr std::uint32_t kRxne = 1u << 5;

class BoardTargetTest : public ::testing::Test {
 protected:
  BoardTargetTest() {
    board_.load(ElfImage::load(SINUVO_IDLE_ELF));
    board_.run_for(microseconds(10));
  }
  std::uint32_t read32(std::uint32_t address) {
    std::uint8_t bytes[4] = {};
    EXPECT_EQ(target_.read_memory(address, bytes), 4u) << std::hex << address;
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
  void write32(std::uint32_t address, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 24)};
    EXPECT_EQ(target_.write_memory(address, bytes), 4u) << std::hex << address;
  }

  Board board_;
  BoardTarget target_{board_};
};

TEST_F(BoardTargetTest, RegistersAsTheStubNumbersThem) {
  EXPECT_EQ(target_.read_register(kR0), 7u);
  EXPECT_EQ(target_.read_register(kSp), 0x2000'1800u);
  EXPECT_EQ(target_.read_register(kMsp), 0x2000'1800u);
  EXPECT_EQ(target_.read_register(kXpsr) >> 24, 1u);  // Thumb bit
  target_.write_register(kPrimask, 1);
  EXPECT_EQ(board_.cpu().primask(), 1u);
  target_.write_register(kPc, 0x0800'0000 + 0x200);
  EXPECT_EQ(board_.cpu().reg(15), 0x0800'0200u);
}

TEST_F(BoardTargetTest, FlashIsProgrammedAsByAProbeAndReadBackAlsoThroughTheAlias) {
  EXPECT_EQ(read32(0x0800'0000), 0x2000'1800u);  // the initial stack pointer
  EXPECT_EQ(read32(0x0000'0000), 0x2000'1800u);  // main flash mapped at 0
  const std::uint8_t patch[2] = {0x00, 0xBE};     // bkpt #0
  ASSERT_EQ(target_.write_memory(0x0800'0100, patch), 2u);
  EXPECT_EQ(read32(0x0800'0100) & 0xFFFF, 0xBE00u);
}

TEST_F(BoardTargetTest, DeviceReadsHaveTheChipsSideEffects) {
  write32(kRccApb1enr, read32(kRccApb1enr) | kUsart2En);
  write32(kUsartBrr, 69);          // 8 MHz / 69 = 115942 baud
  write32(kUsartCr1, 1u | 1u << 2);  // UE, RE
  const std::uint8_t byte = 'r';
  board_.console_send({&byte, 1});
  board_.run_for(milliseconds(1));
  ASSERT_TRUE(read32(kUsartIsr) & kRxne);
  EXPECT_TRUE(read32(kUsartIsr) & kRxne);  // reading the status register changes nothing
  EXPECT_EQ(read32(kUsartRdr), 'r');
  EXPECT_FALSE(read32(kUsartIsr) & kRxne);  // reading the data register took the byte

  EXPECT_NEAR(*pty::firmware_console_rate(board_), 115942.0, 1.0);
}

TEST_F(BoardTargetTest, TheConsoleRateIsLookedUpWithoutTouchingAClockedOffUsart) {
  const auto before = board_.diagnostics().count();
  EXPECT_FALSE(pty::firmware_console_rate(board_));  // USART2's clock is still off
  pty::PtyHook hook;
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

TEST_F(BoardTargetTest, HolesAndTheSystemControlSpaceStopAReadWhereTheyStart) {
  std::uint8_t bytes[8] = {};
  EXPECT_EQ(target_.read_memory(0x2000'17FC, bytes), 4u);  // RAM ends
  EXPECT_EQ(target_.read_memory(0x6000'0000, bytes), 0u);  // nothing there
  EXPECT_EQ(target_.read_memory(0xE000'E010, std::span(bytes, 1)), 0u);  // word-only
  EXPECT_EQ(target_.read_memory(0xE000'E010, std::span(bytes, 4)), 4u);
}

TEST_F(BoardTargetTest, WatchpointsOnRamOnly) {
  EXPECT_TRUE(target_.add_watchpoint(0x2000'0000, 4, WatchKind::Write));
  EXPECT_TRUE(target_.add_watchpoint(0x2000'17FC, 4, WatchKind::Read));
  EXPECT_FALSE(target_.add_watchpoint(0x2000'17FE, 4, WatchKind::Read));  // runs past the end
  EXPECT_FALSE(target_.add_watchpoint(0x4000'4424, 4, WatchKind::Read));
  EXPECT_FALSE(target_.add_watchpoint(0x0800'0000, 4, WatchKind::Access));
  EXPECT_TRUE(target_.remove_watchpoint(0x2000'0000, 4, WatchKind::Write));
  EXPECT_FALSE(target_.remove_watchpoint(0x2000'0000, 4, WatchKind::Write));
}

TEST_F(BoardTargetTest, BreakpointsStopTheBoardAndSurviveAReset) {
  const std::uint32_t loop = board_.cpu().reg(15);
  target_.reset();
  ASSERT_TRUE(target_.add_breakpoint(loop | 1));  // GDB may send the Thumb bit
  EXPECT_EQ(target_.stop_for(board_.run_for(milliseconds(1))).kind, Stop::Kind::Breakpoint);
  EXPECT_EQ(board_.cpu().reg(15), loop);
  target_.reset();
  EXPECT_EQ(target_.stop_for(board_.run_for(milliseconds(1))).kind, Stop::Kind::Breakpoint);
  EXPECT_TRUE(target_.remove_breakpoint(loop));
  EXPECT_EQ(target_.step(true).kind, Stop::Kind::Step);
}

// The board runs in slices; a slice that ends where a breakpoint sits must not let the
// next one run over it.
TEST_F(BoardTargetTest, ABreakpointWhereASliceEndsStillStops) {
  target_.reset();
  const std::uint32_t nop = board_.cpu().reg(15) + 2;  // after movs r0, #7
  ASSERT_TRUE(target_.add_breakpoint(nop));
  EXPECT_EQ(board_.run_until(board_.now() + kCycle8MHz), Halt::Running);  // movs: one cycle
  ASSERT_EQ(board_.cpu().reg(15), nop);
  EXPECT_EQ(target_.stop_for(board_.run_for(milliseconds(1))).kind, Stop::Kind::Breakpoint);
  EXPECT_EQ(board_.cpu().reg(15), nop);
}

TEST_F(BoardTargetTest, AWatchedStoreRightBeforeABreakpointIsToldFirst) {
  target_.reset();
  const auto after_store = board_.symbol("after_store");
  ASSERT_TRUE(after_store);
  ASSERT_TRUE(target_.add_breakpoint(*after_store));
  ASSERT_TRUE(target_.add_watchpoint(0x2000'0102, 2, WatchKind::Write));
  const Stop watch = target_.stop_for(board_.run_for(milliseconds(1)));
  EXPECT_EQ(watch.kind, Stop::Kind::Watchpoint);
  EXPECT_EQ(watch.address, 0x2000'0102u);  // the watched part of the word stored at 0x20000100
  EXPECT_EQ(board_.cpu().reg(15), *after_store & ~1u);
  // Going on, the breakpoint on that same instruction stops the core before it runs.
  EXPECT_EQ(target_.stop_for(board_.run_for(milliseconds(1))).kind, Stop::Kind::Breakpoint);
  EXPECT_EQ(board_.cpu().reg(15), *after_store & ~1u);
}

// The run may poll the hooks again before the board has run another instruction; the
// debugger must hear of a breakpoint stop once.
TEST_F(BoardTargetTest, TheHookTellsEachStopOnce) {
  target_.reset();
  const std::uint32_t nop = board_.cpu().reg(15) + 2;
  GdbHook hook(ServerOptions{});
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
    const std::string start = frame("QStartNoAckMode") + frame(z0) + frame("c");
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
}  // namespace sim::debug
