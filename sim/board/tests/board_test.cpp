// The board with small guest images: halts and why, exception statistics by handler
// name, the bootloader's start, and fast-forward of a loop nothing can leave.
#include "board/board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "core/cpu.h"
#include "image/elf_image.h"
#include "peripherals/usart/usart.h"

namespace sim {
namespace {

ElfImage image(const std::string& name) {
  return ElfImage::load(std::string(SIM_TEST_IMAGES) + "/" + name + ".elf");
}

struct HaltCase {
  const char* image;
  Halt halt;
};

class BoardHalt : public testing::TestWithParam<HaltCase> {};

TEST_P(BoardHalt, StopsSoonAfterTheCoreHaltsAndSaysWhy) {
  Board board;
  board.load(image(GetParam().image));
  EXPECT_EQ(board.run_until(seconds(2)), GetParam().halt);
  EXPECT_EQ(board.halt(), GetParam().halt);
  // Seen within a millisecond or two, not at the end of the run.
  EXPECT_LT(board.now(), milliseconds(3));
  // And timed when it began, a few instructions after reset, not when it was seen.
  EXPECT_LT(board.halt_time(), microseconds(10)) << to_seconds(board.halt_time());
  // A halt stays until reset; running on does not move time.
  const Time at = board.now();
  EXPECT_EQ(board.run_for(milliseconds(5)), GetParam().halt);
  EXPECT_EQ(board.now(), at);
  board.reset();
  EXPECT_EQ(board.halt(), Halt::Running);
}

INSTANTIATE_TEST_SUITE_P(Images, BoardHalt,
                         testing::Values(HaltCase{"error_handler", Halt::ErrorHandler},
                                         HaltCase{"dead_loop", Halt::Hang},
                                         HaltCase{"bus_fault", Halt::HardFault},
                                         HaltCase{"lockup", Halt::Lockup},
                                         HaltCase{"bkpt", Halt::Bkpt}),
                         [](const auto& info) { return std::string(info.param.image); });

// Interrupts masked is not enough: a loop that reads RAM may still be let out.
TEST(Board, AMaskedLoopThatReadsRamIsNotAHang) {
  Board board;
  board.load(image("masked_poll"));
  EXPECT_EQ(board.run_until(milliseconds(5)), Halt::Running);
  EXPECT_EQ(board.cpu().primask(), 1u);
  board.write32(0x2000'0100, 1);
  EXPECT_EQ(board.run_for(milliseconds(2)), Halt::Bkpt);
}

TEST(Board, BusFaultIsReportedAndCountedUnderItsHandler) {
  Board board;
  board.load(image("bus_fault"));
  board.run_until(milliseconds(1));
  const BoardStats stats = board.stats();
  EXPECT_EQ(stats.exceptions.at("HardFault_Handler"), 1u);
  EXPECT_GE(board.diagnostics().count(), 1u);
}

TEST(Board, ExceptionsAreCountedByTheHandlerNameInTheVectorTable) {
  Board board;
  board.load(image("ticks"));
  EXPECT_EQ(board.run_until(milliseconds(10) + microseconds(500)), Halt::Running);
  const BoardStats stats = board.stats();
  // 8000 cycles of 8 MHz a tick: ten in 10.5 ms.
  EXPECT_EQ(board.read_symbol32("ticks"), 10u);
  EXPECT_EQ(stats.exceptions.at("SysTick_Handler"), 10u);
  EXPECT_EQ(board.read_symbol32("dma_irqs"), 1u);
  EXPECT_EQ(stats.exceptions.at("DMA1_Channel2_3_IRQHandler"), 1u);
  EXPECT_EQ(stats.exceptions.size(), 2u);
  // Eight words stacked below the initial stack, nothing deeper.
  EXPECT_EQ(stats.min_sp, 0x2000'1800u - 32);
  EXPECT_EQ(stats.virtual_seconds, to_seconds(board.now()));
  EXPECT_GT(stats.instructions, 0u);
  EXPECT_GE(stats.cycles, stats.instructions);
}

TEST(Board, StartsFromFlashWithFlashAtZero) {
  Board board;
  const ElfImage img = image("boot_check");
  board.load(img);
  EXPECT_EQ(board.run_until(milliseconds(1)), Halt::Bkpt);
  EXPECT_EQ(board.read_symbol32("seen_vector"), img.symbol("Reset_Handler")->value | 1u);
  EXPECT_EQ(board.read_symbol32("seen_sp"), 0x2000'1800u);
}

TEST(Board, StartsAsTheBootloaderLeavesIt) {
  Board board({.boot_from_system_memory = true});
  board.load(image("boot_check"));
  EXPECT_EQ(board.run_until(milliseconds(1)), Halt::Bkpt);
  // System memory at 0: its reset vector is an address in system memory.
  EXPECT_EQ(board.read_symbol32("seen_vector") >> 24, 0x1Fu);
  // The application still got its own stack from its own vector table.
  EXPECT_EQ(board.read_symbol32("seen_sp"), 0x2000'1800u);
  // SYSCFG_CFGR1.MEM_MODE reads back the boot choice; the RCC enable comes first.
  board.write32(0x4002'1018, 1);
  EXPECT_EQ(board.read32(0x4001'0000) & 3u, 1u);
}

TEST(Board, SymbolsOfTheImage) {
  Board board;
  EXPECT_FALSE(board.symbol("ticks").has_value());
  board.load(image("ticks"));
  EXPECT_EQ(board.symbol("ticks"), 0x2000'0000u);
  EXPECT_THROW(board.read_symbol32("no_such_symbol"), std::runtime_error);
}

// A masked loop that nothing can leave: with fast-forward the run jumps to its end,
// and every count comes out as if each instruction had run.
TEST(Board, DeadLoopFastForwardIsExact) {
  Board fast({.fast_forward = true});
  Board slow({.fast_forward = false});
  fast.load(image("dead_loop"));
  slow.load(image("dead_loop"));
  // Proven endless in the first slice with or without fast-forward, at the same point.
  const Time until = milliseconds(20) + 5;
  EXPECT_EQ(fast.run_until(until), Halt::Hang);
  EXPECT_EQ(slow.run_until(until), Halt::Hang);
  EXPECT_EQ(fast.now(), slow.now());
  EXPECT_LT(fast.now(), milliseconds(2));
  EXPECT_EQ(fast.halt_pc(), slow.halt_pc());
  EXPECT_EQ(fast.halt_symbol(), "Reset_Handler");
  EXPECT_EQ(fast.stats().instructions, slow.stats().instructions);
  EXPECT_EQ(fast.stats().cycles, slow.stats().cycles);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(fast.cpu().reg(r), slow.cpu().reg(r)) << "r" << r;
  EXPECT_EQ(fast.cpu().xpsr(), slow.cpu().xpsr());
}

// A live source may queue one adapter buffer ahead of the wire, no more; the wire
// frees room at its own rate (ten bits of BRR 427 at 48 MHz a byte: 88.96 us).
TEST(Board, ConsoleOfferTakesOneBufferAndTheLineFreesIt) {
  Board board;
  board.load(image("ticks"));
  const std::vector<std::uint8_t> flood(3 * Board::kConsoleInputBuffer, 'x');
  EXPECT_EQ(board.console_offer(flood), Board::kConsoleInputBuffer);
  EXPECT_EQ(board.console_room(), 0u);
  EXPECT_EQ(board.console_offer(flood), 0u);
  const Time frame = 10 * Usart::kDefaultBitTime;
  board.run_until(100 * frame);
  EXPECT_EQ(board.console_room(), 100u);
  board.run_until(board.now() + Board::kConsoleInputBuffer * frame);
  EXPECT_EQ(board.console_room(), Board::kConsoleInputBuffer);
  // A script's send is not a live source: it queues all of it.
  board.console_send(flood);
  EXPECT_EQ(board.console_room(), 0u);
}

}  // namespace
}  // namespace sim
