#pragma once
// Drives the real firmware image on a board the way an operator at a terminal would:
// send keys, run until a text arrives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "board/board.h"
#include "image/elf_image.h"

namespace sim::testing_support {

inline bool firmware_present() { return std::filesystem::exists(SINUVO_FIRMWARE_ELF); }

class FirmwareRun {
 public:
  explicit FirmwareRun(BoardOptions options = {}) : board(options) {
    board.load(ElfImage::load(SINUVO_FIRMWARE_ELF));
  }

  std::string text() const {
    std::string s;
    for (const ConsoleByte& b : board.console_output()) s += static_cast<char>(b.byte);
    return s;
  }
  void send(std::string_view keys) {
    board.console_send({reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()});
  }
  // Runs until `needle` has arrived at or after byte `from`, at most `within`; returns
  // the index just past it, or npos. Looks every 100 us, about a character time.
  std::size_t run_until_text(std::string_view needle, std::size_t from, Time within) {
    const Time deadline = board.now() + within;
    while (true) {
      const std::size_t at = text().find(needle, from);
      if (at != std::string::npos) return at + needle.size();
      if (board.now() >= deadline || board.halt() != Halt::Running) return std::string::npos;
      board.run_until(std::min(deadline, board.now() + microseconds(100)));
    }
  }
  std::size_t run_until_bytes(std::size_t count, Time within) {
    const Time deadline = board.now() + within;
    while (board.console_output().size() < count && board.now() < deadline &&
           board.halt() == Halt::Running)
      board.run_until(std::min(deadline, board.now() + microseconds(100)));
    return board.console_output().size();
  }

  Board board;
};

}  // namespace sim::testing_support

#define REQUIRE_FIRMWARE()                                                             \
  do {                                                                                 \
    if (!::sim::testing_support::firmware_present())                                   \
      GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF " (build the firmware preset)"; \
  } while (0)
