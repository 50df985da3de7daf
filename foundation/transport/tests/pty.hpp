#pragma once
// An openpty pair for the serial tests: the transport opens `path`, the test plays the device
// through `master`. Both ends are close-on-exec and closed at the end.

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace nuvex::transport::testing {

struct Pty {
  Pty() {
    std::array<char, 128> name{};
    EXPECT_EQ(::openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
    path = name.data();
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    close_master();
    if (slave >= 0) ::close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  /// Reads exactly `n` bytes from the master end (blocking; fewer if it ends).
  std::string read_master(std::size_t n) const {
    std::string out;
    std::array<char, 4096> chunk{};
    while (out.size() < n) {
      const ssize_t got = ::read(master, chunk.data(), std::min(chunk.size(), n - out.size()));
      if (got <= 0) break;
      out.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return out;
  }
  /// Writes all of `text` to the master end: the device sends it.
  void write_master(std::string_view text) const {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int master = -1;
  int slave = -1;
  std::string path;
};

}  // namespace nuvex::transport::testing
