/*
 * Opens a pseudo-terminal pair whose descriptors close on exec, switches the slave to raw mode
 * when asked, and offers blocking reads and checked writes on the master. Setup failures are
 * reported through gtest expectations, not exceptions, so the test goes on and is marked failed.
 */
#include <nuvex/test_support/pty.hpp>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace nuvex::test_support {

PtyPair::PtyPair(PtyMode mode) {
  // openpty writes the slave's device path here, and path keeps a copy.
  std::array<char, 128> name{};
  EXPECT_EQ(::openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
  path = name.data();
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  if (mode == PtyMode::raw) {
    // Pseudo-terminals get no line settings from the transport: make the line raw here.
    termios raw{};
    EXPECT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    EXPECT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  }
}

PtyPair::~PtyPair() {
  close_master();
  if (slave >= 0) ::close(slave);
}

// Marks the master -1 so the destructor does not close it a second time.
void PtyPair::close_master() {
  if (master >= 0) ::close(master);
  master = -1;
}

// Reads until n bytes arrive and asks for no more than the remainder each time, so bytes past n
// stay in the terminal; end of file or an error returns the shorter text. Each read blocks with no
// bound.
std::string PtyPair::read_master(std::size_t n) const {
  std::string out;
  std::array<char, 4096> chunk{};
  while (out.size() < n) {
    const ssize_t got = ::read(master, chunk.data(), std::min(chunk.size(), n - out.size()));
    if (got <= 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return out;
}

void PtyPair::write_master(std::string_view text) const {
  // A short write fails the test; ASSERT returns only from this function, not from the calling
  // test.
  ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

}  // namespace nuvex::test_support
