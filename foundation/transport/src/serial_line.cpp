// Raw mode, framing, flow control and speed of a serial line through termios.

#include "serial_line.hpp"

#include <termios.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <nuvex/core/io_error.hpp>

namespace nuvex::transport::detail {
namespace {

/// The rates that have a termios constant; everything else goes through BOTHER.
constexpr std::array<std::pair<std::uint32_t, speed_t>, 30> standard_speeds{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

std::optional<speed_t> standard_speed(std::uint32_t baud) {
  for (const auto& [rate, constant] : standard_speeds) {
    if (rate == baud) return constant;
  }
  return std::nullopt;
}

tcflag_t character_size(core::DataBits bits) {
  switch (bits) {
    case core::DataBits::Five: return CS5;
    case core::DataBits::Six: return CS6;
    case core::DataBits::Seven: return CS7;
    case core::DataBits::Eight: return CS8;
  }
  return CS8;
}

/// Raw mode plus the framing and flow control of `settings`, applied to `t`. A
/// pseudo-terminal keeps 8 bits without parity whatever it is asked (and asking for parity
/// makes tcsetattr fail), so it gets that framing.
void apply_settings(termios& t, const core::SerialSettings& settings, bool pseudo_terminal) {
  // Raw: no line editing, echo, signals or character translation.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Receiver on, modem-control lines ignored.
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  if (pseudo_terminal) {
    t.c_cflag |= CS8;
  } else {
    t.c_cflag |= character_size(settings.data_bits);
    if (settings.parity != core::Parity::None) t.c_cflag |= PARENB;
    if (settings.parity == core::Parity::Odd) t.c_cflag |= PARODD;
  }
  if (settings.stop_bits == core::StopBits::Two) t.c_cflag |= CSTOPB;
  if (settings.flow_control == core::FlowControl::Hardware) t.c_cflag |= CRTSCTS;
  if (settings.flow_control == core::FlowControl::Software) t.c_iflag |= IXON | IXOFF;
  // VMIN 1: with VMIN 0 a read with no data returns 0 instead of EAGAIN, which would look like a
  // vanished device.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

/// Compares the flags that `apply_settings` sets.
bool settings_match(const termios& want, const termios& got) {
  constexpr tcflag_t iflags = IXON | IXOFF | IXANY | INPCK | ISTRIP | INLCR | IGNCR | ICRNL;
  constexpr tcflag_t lflags = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  constexpr tcflag_t cflags = CREAD | CLOCAL | CSTOPB | CRTSCTS | CSIZE | PARENB | PARODD;
  return (want.c_iflag & iflags) == (got.c_iflag & iflags) &&
         (want.c_oflag & OPOST) == (got.c_oflag & OPOST) &&
         (want.c_lflag & lflags) == (got.c_lflag & lflags) &&
         (want.c_cflag & cflags) == (got.c_cflag & cflags) && want.c_cc[VMIN] == got.c_cc[VMIN] &&
         want.c_cc[VTIME] == got.c_cc[VTIME];
}

/// A custom rate is taken when the device reports it within 3%: UARTs reach most rates only
/// approximately and report the rate they achieved; a driver that refuses a rate falls back to
/// a standard one, far outside this margin.
bool custom_speed_matches(std::uint32_t want, std::uint32_t got) {
  const std::uint64_t diff = want > got ? want - got : got - want;
  return diff * 100 <= static_cast<std::uint64_t>(want) * 3;
}

std::string os_text(int e) { return base::os_error_text(e); }

}  // namespace

bool is_pseudo_terminal_path(const std::string& path) {
  return path.starts_with("/dev/pts/") || path.starts_with("/dev/ttys");
}

std::string resolved_device_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

Expected<void, std::string> configure_line(int fd, const core::SerialSettings& settings,
                                           std::uint32_t speed, bool pseudo_terminal) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return unexpected(os_text(errno));
  apply_settings(t, settings, pseudo_terminal);
  const std::optional<speed_t> constant = speed != 0 ? standard_speed(speed) : std::nullopt;
  if (constant) {
    cfsetispeed(&t, *constant);
    cfsetospeed(&t, *constant);
  }
  if (speed != 0 && tcflush(fd, TCIOFLUSH) != 0) return unexpected(os_text(errno));
  if (tcsetattr(fd, TCSANOW, &t) != 0) return unexpected(os_text(errno));
  if (speed != 0 && !constant) {
    if (const int e = set_custom_speed(fd, speed); e != 0) return unexpected(os_text(e));
  }

  termios got{};
  if (tcgetattr(fd, &got) != 0) return unexpected(os_text(errno));
  if (!settings_match(t, got)) return unexpected(settings_not_applied_text);
  if (constant && cfgetospeed(&got) != *constant) return unexpected(settings_not_applied_text);
  if (speed != 0 && !constant) {
    const Expected<std::uint32_t, int> actual = read_speed(fd);
    if (!actual) return unexpected(os_text(actual.error()));
    if (!custom_speed_matches(speed, *actual)) return unexpected(settings_not_applied_text);
  }
  return {};
}

}  // namespace nuvex::transport::detail
