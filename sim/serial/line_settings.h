#pragma once
// A serial line's terminal settings through the kernel's termios2, which carries the rate
// as a number: 112500 baud has no B-constant. That header cannot share a file with
// <termios.h>, so the settings travel as an opaque copy.
#include <cstdint>

namespace sim::serial {

struct LineSettings {
  alignas(8) unsigned char bytes[96];
};

// false with errno set when the ioctl fails (ENOTTY: not a terminal).
bool get_line_settings(int fd, LineSettings& settings);
// Applied at once (TCSETS2); async-signal-safe, so a fatal-signal handler may use it.
bool set_line_settings(int fd, const LineSettings& settings);

// `from` made raw 8N1 at `baud`, both directions, no flow control, modem lines ignored;
// a read returns as soon as one byte is there.
LineSettings raw_8n1(const LineSettings& from, std::uint32_t baud);
// The output rate the settings hold, in baud.
std::uint32_t output_rate(const LineSettings& settings);

}  // namespace sim::serial
