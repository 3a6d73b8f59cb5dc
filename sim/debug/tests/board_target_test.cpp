// The debugger's view of a real board running a tiny image.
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
#include "debug/rsp.h"
#include "image/elf_image.h"
#include "base/diagnostics.h"

namespace sim::debug {
namespace {

// Runs a small image on a Board and checks what BoardTarget shows and changes there: registers,
// flash, RAM, device registers, monitor commands, breakpoints and watchpoints. The fixture has
// already run the image for a moment when a test begins, so tests that need its first instructions
// call reset(). Stops are produced by running the board directly and passing the result to
// stop_for, which turns it into the Stop a debugger is told. Register checks through board_.cpu()
// bypass the target and so confirm its answers independently.
constexpr std::uint32_t kRccApb1enr = 0x4002'101C, kUsart2En = 1u << 17;
constexpr std::uint32_t kUsartCr1 = 0x4000'4400, kUsartBrr = 0x4000'440C;
constexpr std::uint32_t kUsartIsr = 0x4000'441C, kUsartRdr = 0x4000'4424;
constexpr std::uint32_t kRxne = 1u << 5;

class BoardTargetTest : public ::testing::Test {
 protected:
  // Ten microseconds take the image past its first instruction, movs r0, #7, and into its loop.
  // The register test relies on that 7, and the reset test takes the PC reached here as the loop's
  // address.
  BoardTargetTest() {
    board_.load(ElfImage::load(SIM_TEST_IMAGES "/idle.elf"));
    board_.run_for(microseconds(10));
  }
  std::uint32_t read32(std::uint32_t address) {
    std::uint8_t bytes[4] = {};
    EXPECT_EQ(target_.read_memory(address, bytes), 4u) << std::hex << address;
    // Little-endian: bytes 00 18 00 20 give 0x20001800. The top byte is cast first because it
    // would otherwise be shifted as a signed int, into the sign bit from 0x80 up.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
  void write32(std::uint32_t address, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 24)};
    EXPECT_EQ(target_.write_memory(address, bytes), 4u) << std::hex << address;
  }

  Board board_;
  // Declared after board_ because members are built in order and this one is constructed from the
  // board.
  BoardTarget target_{board_};
};

TEST_F(BoardTargetTest, RegistersAsTheStubNumbersThem) {
  EXPECT_EQ(target_.read_register(kR0), 7u);
  EXPECT_EQ(target_.read_register(kSp), 0x2000'1800u);
  EXPECT_EQ(target_.read_register(kMsp), 0x2000'1800u);
  // The Thumb bit is bit 24, so it lands in bit 0; equality with 1 also requires the condition
  // flags above it to be clear.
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
  // The two patched bytes read back as the low halfword; the mask drops the neighbouring halfword,
  // which the patch left alone.
  EXPECT_EQ(read32(0x0800'0100) & 0xFFFF, 0xBE00u);
}

TEST_F(BoardTargetTest, DeviceReadsHaveTheChipsSideEffects) {
  // The clock comes first, since a USART without one does not take register writes. The baud rate
  // is then set before UE, as it may only change while the USART is disabled.
  write32(kRccApb1enr, read32(kRccApb1enr) | kUsart2En);
  write32(kUsartBrr, 69);          // 8 MHz / 69 = 115942 baud
  write32(kUsartCr1, 1u | 1u << 2);  // UE, RE
  const std::uint8_t byte = 'r';
  board_.console_send({&byte, 1});
  // A ten-bit frame at this rate lasts about 86 microseconds, so a millisecond is ample for the
  // byte to arrive.
  board_.run_for(milliseconds(1));
  ASSERT_TRUE(read32(kUsartIsr) & kRxne);
  EXPECT_TRUE(read32(kUsartIsr) & kRxne);  // reading the status register changes nothing
  EXPECT_EQ(read32(kUsartRdr), 'r');
  EXPECT_FALSE(read32(kUsartIsr) & kRxne);  // reading the data register took the byte
}

TEST_F(BoardTargetTest, MonitorPotSetsTheTrimmerWithinTheAdcRange) {
  EXPECT_NE(target_.monitor_help().find("monitor pot N"), std::string::npos);
  EXPECT_EQ(target_.monitor("pot 2000"), "trimmer at 2000 of 4095\n");
  EXPECT_EQ(target_.monitor("pot\t4095"), "trimmer at 4095 of 4095\n");
  // One past the top, missing, negative, and with trailing text. A bad argument still gets an
  // answer; nullopt is kept for commands the target does not know, as checked last.
  for (const char* bad : {"pot 4096", "pot", "pot -1", "pot 12x"}) {
    const auto answer = target_.monitor(bad);
    ASSERT_TRUE(answer) << bad;
    EXPECT_NE(answer->find("expected an ADC code"), std::string::npos) << bad;
  }
  EXPECT_FALSE(target_.monitor("frobnicate"));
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
  // This range would end at 0x20001802, two bytes beyond RAM, while the one before ends exactly at
  // 0x20001800.
  EXPECT_FALSE(target_.add_watchpoint(0x2000'17FE, 4, WatchKind::Read));  // runs past the end
  EXPECT_FALSE(target_.add_watchpoint(0x4000'4424, 4, WatchKind::Read));
  EXPECT_FALSE(target_.add_watchpoint(0x0800'0000, 4, WatchKind::Access));
  EXPECT_TRUE(target_.remove_watchpoint(0x2000'0000, 4, WatchKind::Write));
  EXPECT_FALSE(target_.remove_watchpoint(0x2000'0000, 4, WatchKind::Write));
}

TEST_F(BoardTargetTest, BreakpointsStopTheBoardAndSurviveAReset) {
  // Taken before the reset, which moves the PC back to the first instruction.
  const std::uint32_t loop = board_.cpu().reg(15);
  target_.reset();
  ASSERT_TRUE(target_.add_breakpoint(loop | 1));  // GDB may send the Thumb bit
  EXPECT_EQ(target_.stop_for(board_.run_for(milliseconds(1))).kind, Stop::Kind::Breakpoint);
  EXPECT_EQ(board_.cpu().reg(15), loop);
  // The breakpoint is not added again, so the second stop shows that it outlived the reset.
  target_.reset();
  EXPECT_EQ(target_.stop_for(board_.run_for(milliseconds(1))).kind, Stop::Kind::Breakpoint);
  // Removed without the Thumb bit it was added with: both forms name the same breakpoint.
  EXPECT_TRUE(target_.remove_breakpoint(loop));
  EXPECT_EQ(target_.step(true).kind, Stop::Kind::Step);
}

// The board runs in slices; a slice that ends where a breakpoint sits must not let the
// next one run over it.
TEST_F(BoardTargetTest, ABreakpointWhereASliceEndsStillStops) {
  target_.reset();
  const std::uint32_t nop = board_.cpu().reg(15) + 2;  // after movs r0, #7
  ASSERT_TRUE(target_.add_breakpoint(nop));
  // The time runs out just as the PC reaches the breakpoint, so this run reports no stop and the
  // next one must, before executing the nop.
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
  // The stored word covers 0x20000100 to 0x20000103 and the watch only its upper half, so the
  // reported address is where the two overlap, not where the store began.
  ASSERT_TRUE(target_.add_watchpoint(0x2000'0102, 2, WatchKind::Write));
  const Stop watch = target_.stop_for(board_.run_for(milliseconds(1)));
  EXPECT_EQ(watch.kind, Stop::Kind::Watchpoint);
  EXPECT_EQ(watch.address, 0x2000'0102u);  // the watched part of the word stored at 0x20000100
  EXPECT_EQ(board_.cpu().reg(15), *after_store & ~1u);
  // Going on, the breakpoint on that same instruction stops the core before it runs.
  EXPECT_EQ(target_.stop_for(board_.run_for(milliseconds(1))).kind, Stop::Kind::Breakpoint);
  EXPECT_EQ(board_.cpu().reg(15), *after_store & ~1u);
}

}  // namespace
}  // namespace sim::debug
