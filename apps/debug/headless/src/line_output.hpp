#pragma once
// Whole lines to one descriptor: answers and events never interleave.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/uio.h>

namespace nuvex::headless {

/// Writes each line whole under a mutex, its parts gathered into one write where the
/// descriptor takes them. After a failed write (the reader went away) every later line is
/// dropped.
///
/// A stop (`stop_fd` readable) must end the host whether or not anyone reads its output: once a
/// write has seen it, the output waits for room at most `stop_grace` more in all, then it is
/// given up and what is left is dropped (a line may then end cut short).
class LineOutput {
 public:
  /// How long the output may still wait for a reader once a stop was seen.
  static constexpr std::chrono::milliseconds stop_grace{1000};

  /// Writes to `fd`, which stays owned by the caller; `stop_fd` (-1: none) is only watched.
  explicit LineOutput(int fd, int stop_fd = -1);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  /// Writes `line`, which ends in a line feed.
  void write_line(std::string_view line);
  /// Writes the parts one after the other as one line (the last ends in a line feed), with no
  /// other line between them; the parts are written where they lie, not copied together.
  void write_line_parts(std::initializer_list<std::string_view> parts);

  /// Hands on what `buffer` holds and empties it.
  using Flush = std::function<void(std::string& buffer)>;
  /// Writes the one line that `fill` appends to a buffer kept across lines, in pieces: each
  /// flush `fill` calls writes what the buffer holds so far, and what is left is written when
  /// `fill` returns (it ends in a line feed). No other line comes between the pieces. Should
  /// `fill` throw once a piece is out, the line is ended there, so the next line stays whole.
  void write_line_in_pieces(
      const std::function<void(std::string& buffer, const Flush& flush)>& fill);

 private:
  void write_locked(std::initializer_list<std::string_view> parts);
  // Writes some of the pieces, without blocking where the output allows it; as writev(2).
  long write_some(iovec* pieces, int count) const;
  // Waits until the output has room; false once the output is to be given up.
  bool wait_for_room();

  std::mutex mutex_;
  std::string pieces_;  // the buffer of write_line_in_pieces: its memory serves line after line
  const int fd_;
  const int stop_fd_;
  int own_fd_ = -1;      // the output opened again in non-blocking mode, or -1
  bool socket_ = false;  // `fd_` is a socket: written with MSG_DONTWAIT
  bool broken_ = false;
  std::optional<std::chrono::steady_clock::time_point> give_up_at_;  // once a stop was seen
};

}  // namespace nuvex::headless
