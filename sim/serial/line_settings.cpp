/*
 * Reads, rewrites and applies a terminal's settings with the termios2 ioctls. Callers hold only an
 * opaque byte copy, which is copied into and out of the kernel's structure here.
 */
#include "serial/line_settings.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstring>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace sim::serial {

namespace {

static_assert(sizeof(termios2) <= sizeof(LineSettings::bytes));

termios2 unpack(const LineSettings& s) {
  termios2 t;
  std::memcpy(&t, s.bytes, sizeof t);
  return t;
}

LineSettings pack(const termios2& t) {
  // Zeroed first, since the structure may fill only part of the bytes.
  LineSettings s{};
  std::memcpy(s.bytes, &t, sizeof t);
  return s;
}

}  // namespace

bool get_line_settings(int fd, LineSettings& settings) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  settings = pack(t);
  return true;
}

bool set_line_settings(int fd, const LineSettings& settings) {
  termios2 t = unpack(settings);
  return ioctl(fd, TCSETS2, &t) == 0;
}

LineSettings raw_8n1(const LineSettings& from, std::uint32_t baud) {
  termios2 t = unpack(from);
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                 INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // The input rate follows the output rate when its field is zero.
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  // BOTHER makes the kernel take the rate from the speed fields as a plain number, such as 112500.
  // It sits in the CBAUD bits, which therefore have to be cleared first.
  t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return pack(t);
}

std::uint32_t output_rate(const LineSettings& settings) { return unpack(settings).c_ospeed; }

}  // namespace sim::serial
