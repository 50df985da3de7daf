// The real descriptor calls of a serial port.

#include <nuvex/transport/serial_sys.hpp>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace nuvex::transport {

// One write(2) call: the count may fall short of the span, and a failure returns errno.
Expected<std::size_t, int> PosixSerialSys::write(int fd, std::span<const std::uint8_t> bytes) {
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n < 0) return unexpected(errno);
  return static_cast<std::size_t>(n);
}

// 0 once queued output has been sent, else errno.
int PosixSerialSys::drain(int fd) { return ::tcdrain(fd) == 0 ? 0 : errno; }

int PosixSerialSys::discard_output(int fd) { return ::tcflush(fd, TCOFLUSH) == 0 ? 0 : errno; }

// TIOCMBIS raises the modem bits set in `lines`, TIOCMBIC lowers them; other lines keep their
// state.
int PosixSerialSys::set_modem_lines(int fd, int lines, bool raise) {
  return ::ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &lines) == 0 ? 0 : errno;
}

}  // namespace nuvex::transport
