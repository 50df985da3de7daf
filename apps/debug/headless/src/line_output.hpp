#pragma once
// Whole lines to one descriptor: answers and events never interleave.

#include <initializer_list>
#include <mutex>
#include <string_view>

namespace nuvex::headless {

/// Writes each line whole under a mutex, its parts gathered into one write where the
/// descriptor takes them. After a failed write (the reader went away) every later line is
/// dropped.
class LineOutput {
 public:
  /// Writes to `fd`, which stays owned by the caller.
  explicit LineOutput(int fd) noexcept : fd_(fd) {}

  /// Writes `line`, which ends in a line feed.
  void write_line(std::string_view line);
  /// Writes the parts one after the other as one line (the last ends in a line feed), with no
  /// other line between them; the parts are written where they lie, not copied together.
  void write_line_parts(std::initializer_list<std::string_view> parts);

 private:
  void write_locked(std::initializer_list<std::string_view> parts);

  std::mutex mutex_;
  int fd_;
  bool broken_ = false;
};

}  // namespace nuvex::headless
