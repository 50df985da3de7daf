#pragma once
// The few descriptor calls a serial port makes once it is open, behind one interface, so that
// tests can show what a pseudo-terminal cannot: modem lines, a write that takes no bytes, a
// drain that fails or never ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <nuvex/base/expected.hpp>

namespace nuvex::transport {

/// Descriptor calls of an open serial port. Each returns the errno value of a failed call.
class SerialSys {
 public:
  virtual ~SerialSys() = default;

  /// write(2) once: the number of bytes taken, or the errno value.
  virtual Expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) = 0;
  /// tcdrain(3): waits until the output queue is empty; 0 or the errno value.
  /// Runs on the blocking pool and may block for a long time.
  virtual int drain(int fd) = 0;
  /// tcflush(fd, TCOFLUSH): discards output not yet sent; 0 or the errno value.
  virtual int discard_output(int fd) = 0;
  /// ioctl(TIOCMBIS) when `raise`, else ioctl(TIOCMBIC), with the modem line bits `lines`;
  /// 0 or the errno value.
  virtual int set_modem_lines(int fd, int lines, bool raise) = 0;
};

/// The real system calls; tests derive from it to replace single calls.
class PosixSerialSys : public SerialSys {
 public:
  Expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override;
  int drain(int fd) override;
  int discard_output(int fd) override;
  int set_modem_lines(int fd, int lines, bool raise) override;
};

}  // namespace nuvex::transport
