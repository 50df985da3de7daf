#pragma once
// Line set-up of an open serial descriptor: raw mode, framing, flow control and speed, with the
// settings read back and compared. Internal to the serial transport.

#include <cstdint>
#include <optional>
#include <string>

#include <nuvex/base/expected.hpp>
#include <nuvex/core/options.hpp>

namespace nuvex::transport::detail {

/// The text of a configuration that the device did not take as asked.
inline constexpr const char* settings_not_applied_text = "Failed to apply serial port settings";

/// Tells whether a device path names a pseudo-terminal (Linux "/dev/pts/", macOS "/dev/ttys").
bool is_pseudo_terminal_path(const std::string& path);

/// The path whose prefix decides the pseudo-terminal rule: the canonical path (links followed),
/// or the path as written when it cannot be resolved.
std::string resolved_device_path(const std::string& path);

/// Applies raw mode, data bits, parity, stop bits and flow control, then `speed` unless it is 0;
/// pending input and output are discarded first unless `speed` is 0. The result is read back
/// and compared. A `pseudo_terminal` gets 8 bits without parity, the only framing its driver
/// keeps.
/// Fails with the text that follows "open {} failed: ".
Expected<void, std::string> configure_line(int fd, const core::SerialSettings& settings,
                                           std::uint32_t speed, bool pseudo_terminal);

// The custom-rate calls below live in their own source file: the kernel's termios2 header
// cannot be included together with <termios.h>.

/// Sets input and output speed to `baud` with BOTHER; returns 0 or the errno value.
int set_custom_speed(int fd, std::uint32_t baud);

/// Reads the output speed in bits per second as the kernel reports it, or the errno value.
Expected<std::uint32_t, int> read_speed(int fd);

}  // namespace nuvex::transport::detail
