#pragma once
// Lines from one descriptor, read into a buffer kept across lines.

#include <functional>
#include <string_view>

namespace nuvex::headless {

/// Splits what `fd` gives into lines. The buffer is kept across lines, so a long line lands in
/// memory that is already mapped, and a line is never copied out: `on_line` reads it where it
/// lies, before the next read moves it.
class LineInput {
 public:
  /// Reads `fd`, which stays owned by the caller; `stop_fd` (-1: none) is only watched.
  LineInput(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  /// Calls `on_line` with each line, without its line feed, until the end of input (a last line
  /// without a line feed counts) or until `stop_fd` is readable before more input comes.
  void read_lines(const std::function<void(std::string_view)>& on_line) const;

 private:
  // False when a stop was asked for before more input came.
  bool wait_for_input() const;

  const int fd_;
  const int stop_fd_;
};

}  // namespace nuvex::headless
