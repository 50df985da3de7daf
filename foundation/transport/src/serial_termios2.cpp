// Custom line speeds through termios2 and BOTHER. Kept apart: <asm/termbits.h> and <termios.h>
// define the same names and cannot meet in one file.

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "serial_line.hpp"

namespace nuvex::transport::detail {

int set_custom_speed(int fd, std::uint32_t baud) {
  struct termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

Expected<std::uint32_t, int> read_speed(int fd) {
  struct termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return unexpected(errno);
  return static_cast<std::uint32_t>(t.c_ospeed);
}

}  // namespace nuvex::transport::detail
