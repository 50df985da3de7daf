// Line set-up on a real pseudo-terminal: raw mode, framing, flow control, standard and custom
// speeds read back from the kernel, and the discard rule.

#include "serial_line.hpp"

#include <nuvex/test_support/pty.hpp>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace nuvex::transport::detail {
namespace {

using Pty = test_support::PtyPair;

// Reads the attributes back from the kernel, so each check sees what configure_line actually left
// on the terminal rather than what it was asked for; a failed tcgetattr is reported but the zeroed
// struct is still returned.
termios attributes(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

TEST(SerialLine, AppliesRawModeFramingAndFlowControl) {
  struct Case {
    core::StopBits stop;
    core::FlowControl flow;
    tcflag_t cflags;  // expected among CSTOPB | CRTSCTS
    tcflag_t iflags;  // expected among IXON | IXOFF
  };
  // The first case expects both masks clear, the second CSTOPB and CRTSCTS with no IXON or IXOFF,
  // and the third the reverse.
  const std::array<Case, 3> cases{{
      {core::StopBits::One, core::FlowControl::None, 0, 0},
      {core::StopBits::Two, core::FlowControl::Hardware, CSTOPB | CRTSCTS, 0},
      {core::StopBits::One, core::FlowControl::Software, 0, IXON | IXOFF},
  }};
  // One pair serves all three cases, so each case also proves the previous one's flags were
  // cleared; the hardware case's CSTOPB and CRTSCTS must be gone again when the software case
  // runs.
  Pty pty;
  for (const Case& c : cases) {
    core::SerialSettings settings;
    settings.stop_bits = c.stop;
    settings.flow_control = c.flow;
    // The last argument is true here; the next test shows that with false a framing the driver
    // will not take makes configure_line fail.
    ASSERT_TRUE(configure_line(pty.slave, settings, 9600, true));
    const termios t = attributes(pty.slave);
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), c.cflags);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflags);
    // Both flags must be set in every case, whatever the flow control.
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
    // Raw mode: no line editing, echo, signal characters or extended input processing.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // Input bytes arrive untouched: no carriage-return or newline mapping and no stripping of the
    // eighth bit.
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | ISTRIP), 0u);
    // VMIN 0 would make an idle non-blocking read return 0, which reads as a vanished device.
    EXPECT_EQ(t.c_cc[VMIN], 1);
  }
}

TEST(SerialLine, PseudoTerminalGetsEightBitsWithoutParity) {
  // Its driver pins that framing; asked as a real port for 7E1 the same terminal refuses.
  Pty pty;
  core::SerialSettings settings;
  settings.data_bits = core::DataBits::Seven;
  settings.parity = core::Parity::Even;
  // Seven data bits with even parity, accepted because the last argument is true.
  ASSERT_TRUE(configure_line(pty.slave, settings, 9600, true));
  const termios t = attributes(pty.slave);
  // Masking CSIZE and PARENB keeps only size and parity, and they read back as CS8 with parity
  // off, not the 7E1 asked for.
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), tcflag_t{CS8});

  // The same request with false treats the terminal as a real port.
  const auto strict = configure_line(pty.slave, settings, 9600, false);
  ASSERT_FALSE(strict);
  // The refusal may come from the transport's own check or straight from the kernel's EINVAL, so
  // either text passes.
  EXPECT_TRUE(strict.error() == settings_not_applied_text ||
              strict.error() == base::os_error_text(EINVAL))
      << strict.error();
}

TEST(SerialLine, SetsStandardAndCustomSpeeds) {
  Pty pty;
  core::SerialSettings settings;
  // 115200 has a standard speed constant, so cfgetospeed must report B115200 and read_speed the
  // plain number.
  ASSERT_TRUE(configure_line(pty.slave, settings, 115200, true));
  const termios standard = attributes(pty.slave);
  EXPECT_EQ(cfgetospeed(&standard), speed_t{B115200});
  ASSERT_EQ(read_speed(pty.slave).value(), 115200u);

  // Speeds with no standard constant, down to 1, must each read back exactly.
  for (const std::uint32_t custom : {250000u, 31250u, 1u}) {
    SCOPED_TRACE(custom);
    ASSERT_TRUE(configure_line(pty.slave, settings, custom, true));
    EXPECT_EQ(read_speed(pty.slave).value(), custom);
  }
}

TEST(SerialLine, SpeedZeroKeepsSpeedAndPendingInput) {
  Pty pty;
  core::SerialSettings settings;
  ASSERT_TRUE(configure_line(pty.slave, settings, 57600, true));

  ASSERT_EQ(::write(pty.master, "abc", 3), 3);
  // Speed 0 leaves the 57600 set above in place and keeps the three pending bytes, which the next
  // read returns whole.
  ASSERT_TRUE(configure_line(pty.slave, settings, 0, true));
  EXPECT_EQ(read_speed(pty.slave).value(), 57600u);
  std::array<char, 8> buffer{};
  EXPECT_EQ(::read(pty.slave, buffer.data(), buffer.size()), 3);

  ASSERT_EQ(::write(pty.master, "abc", 3), 3);
  // A real speed leaves nothing pending.
  ASSERT_TRUE(configure_line(pty.slave, settings, 9600, true));
  // With VMIN at 1 a blocking read would wait forever on the empty queue, so the descriptor is
  // made non-blocking to see EAGAIN instead.
  ASSERT_EQ(::fcntl(pty.slave, F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::read(pty.slave, buffer.data(), buffer.size()), -1);  // discarded
  EXPECT_EQ(errno, EAGAIN);
}

TEST(SerialLine, PseudoTerminalPaths) {
  EXPECT_TRUE(is_pseudo_terminal_path("/dev/pts/3"));
  // The ttys-number form counts as a pseudo-terminal path as well.
  EXPECT_TRUE(is_pseudo_terminal_path("/dev/ttys003"));
  EXPECT_FALSE(is_pseudo_terminal_path("/dev/ttyS0"));
  EXPECT_FALSE(is_pseudo_terminal_path("/dev/ttyUSB0"));
  // The pts directory itself, with no terminal number after it, does not count.
  EXPECT_FALSE(is_pseudo_terminal_path("/dev/pts"));
}

}  // namespace
}  // namespace nuvex::transport::detail
