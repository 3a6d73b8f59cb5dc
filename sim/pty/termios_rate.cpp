// The kernel's termios2 carries the rate as a number, also for rates that have no
// B-constant; its header cannot share a file with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstdint>
#include <optional>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace sim::pty {

std::optional<std::uint32_t> termios_output_rate(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
  return t.c_ospeed;
}

}  // namespace sim::pty
