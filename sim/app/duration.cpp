/*
 * Converts between duration text and ticks of virtual time. Parsing gathers the digits into an
 * integer mantissa and a power of ten, then scales both by the unit in integer arithmetic, so no
 * floating point rounding enters. Formatting goes the other way and picks a unit that divides the
 * ticks evenly.
 */
#include "duration.h"

#include <cstdint>

#include "base/printable.h"

namespace sim::app {

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t per_second;
};
// "ticks" are the board's own unit (1/336 us), so a recorded run replays to the tick.
constexpr Unit kUnits[] = {{"ns", 1'000'000'000}, {"us", 1'000'000}, {"ms", 1'000}, {"s", 1},
                           {"ticks", kTicksPerSecond}};

__extension__ using Wide = unsigned __int128;  // products of a mantissa and two scales

// Caps the mantissa so that mantissa * kTicksPerSecond fits in 64 bits.
constexpr std::uint64_t kMaxMantissa = ~std::uint64_t{0} / kTicksPerSecond;

// Lets each refusal be one return statement; a null error pointer just drops the message.
std::optional<Time> fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return std::nullopt;
}

}  // namespace

std::optional<Time> parse_duration(std::string_view text, std::string* error) {
  std::size_t i = 0;
  std::uint64_t mantissa = 0;
  std::uint64_t divisor = 1;  // 10^(digits after the point)
  bool any_digit = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any_digit = true;
    // Taking 9 off first leaves room for whatever digit comes next. The divisor stops at 10^12, so
    // a thirteenth digit after the point is refused, even a zero.
    if (mantissa > (kMaxMantissa - 9) / 10 || (point && divisor >= 1'000'000'000'000ull))
      return fail(error, "duration '" + printable(text) + "' is too long or too precise");
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    if (point) divisor *= 10;
  }
  if (!any_digit)
    return fail(error, "duration '" + printable(text) + "' does not start with a number");
  const std::string_view unit = text.substr(i);
  for (const Unit& u : kUnits) {
    if (unit != u.name) continue;
    // ticks = mantissa / divisor / per_second * kTicksPerSecond, rounded to nearest.
    const Wide num = static_cast<Wide>(mantissa) * kTicksPerSecond;
    // Needs the wide type: 10^12 times 10^9 for ns is beyond 64 bits.
    const Wide den = static_cast<Wide>(divisor) * u.per_second;
    // Adding half the divisor rounds to nearest: 80ns is 26.88 ticks and gives 27.
    const Wide ticks = (num + den / 2) / den;
    // Checked while still wide, before the cast could cut off high bits.
    if (ticks >= kNever) return fail(error, "duration '" + printable(text) + "' is too long");
    return static_cast<Time>(ticks);
  }
  if (unit.empty())
    return fail(error, "duration '" + printable(text) + "' has no unit (ns, us, ms, s, ticks)");
  return fail(error, "duration '" + printable(text) + "' has an unknown unit '" +
                         printable(unit) + "' (ns, us, ms, s, ticks)");
}

std::string format_duration(Time t) {
  // Zero divides evenly too, so it comes out as "0s".
  if (t % kTicksPerSecond == 0) return std::to_string(t / kTicksPerSecond) + "s";
  if (t % (kTicksPerSecond / 1000) == 0) return std::to_string(t / (kTicksPerSecond / 1000)) + "ms";
  if (t % (kTicksPerSecond / 1'000'000) == 0)
    return std::to_string(t / (kTicksPerSecond / 1'000'000)) + "us";
  return std::to_string(t) + " ticks";
}

}  // namespace sim::app
