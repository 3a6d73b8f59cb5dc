#pragma once
#include <cstdint>

namespace sim {

// One tick of virtual time is 1/336 MHz: the least common multiple of the 48 MHz
// bus, the 8 MHz reset clock and the 14 MHz ADC clock, so every clock edge and every
// UART bit (a whole number of bus clocks) falls on an exact tick.
using Time = std::uint64_t;

inline constexpr std::uint64_t kTicksPerSecond = 336'000'000;

constexpr Time ticks_per_cycle(std::uint64_t clock_hz) { return kTicksPerSecond / clock_hz; }
static_assert(kTicksPerSecond % 48'000'000 == 0 && kTicksPerSecond % 8'000'000 == 0 &&
              kTicksPerSecond % 14'000'000 == 0);

inline constexpr Time kCycle48MHz = ticks_per_cycle(48'000'000);  // 7
inline constexpr Time kCycle8MHz = ticks_per_cycle(8'000'000);    // 42
inline constexpr Time kCycle14MHz = ticks_per_cycle(14'000'000);  // 24

constexpr Time seconds(std::uint64_t s) { return s * kTicksPerSecond; }
constexpr Time milliseconds(std::uint64_t ms) { return ms * (kTicksPerSecond / 1000); }
constexpr Time microseconds(std::uint64_t us) { return us * (kTicksPerSecond / 1'000'000); }
constexpr double to_seconds(Time t) { return static_cast<double>(t) / kTicksPerSecond; }

inline constexpr Time kNever = ~Time{0};

}  // namespace sim
