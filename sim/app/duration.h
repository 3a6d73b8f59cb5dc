#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/virtual_time.h"

namespace sim::app {

// "600ms", "1.5s", "250us", "80ns": a number (decimal fraction allowed) and a unit.
// Rounded to the nearest tick of virtual time. Returns nothing and fills `error` on
// anything else: no unit, an unknown unit, a negative number, a value beyond ~1.7 years.
std::optional<Time> parse_duration(std::string_view text, std::string* error = nullptr);

// The largest unit that states `t` exactly, for messages: "75ms", "1500ms", "12345 ticks".
std::string format_duration(Time t);

}  // namespace sim::app
