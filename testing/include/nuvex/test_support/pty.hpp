#pragma once
// An openpty pair standing in for a serial device: the code under test opens `path` (the
// slave), the test plays the device through `master`. Both ends are close-on-exec and closed
// at the end.

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvex::test_support {

/// How the pair's line starts.
enum class PtyMode : std::uint8_t {
  as_opened,  ///< the system's defaults (echo, canonical input): for tests of line settings
  raw,        ///< raw, so bytes pass unchanged and nothing is echoed
};

/// One pseudo-terminal pair; a failure to make it fails the current test.
struct PtyPair {
  explicit PtyPair(PtyMode mode = PtyMode::as_opened);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  /// Closes the master end: the device goes away (the slave sees a hang-up).
  void close_master();
  /// Reads exactly `n` bytes from the master end (blocking; fewer if it ends).
  std::string read_master(std::size_t n) const;
  /// Writes all of `text` to the master end: the device sends it.
  void write_master(std::string_view text) const;
  /// The channel URI of the slave end, "serial://<path>".
  std::string uri() const { return "serial://" + path; }

  int master = -1;
  int slave = -1;  ///< kept open so the line stays up while the code under test opens and closes it
  std::string path;
};

}  // namespace nuvex::test_support
