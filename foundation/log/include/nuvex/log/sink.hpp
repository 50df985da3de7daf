#pragma once
// Where formatted lines go: a file descriptor or memory.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::log {

/// Receives whole formatted lines (each ending in "\n"); must be safe to call from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Writes one complete line.
  virtual void write_line(std::string_view line) = 0;
};

/// Size past which the log file is moved aside, in bytes.
inline constexpr std::uint64_t kMaxLogFileBytes = std::uint64_t{10} * 1024 * 1024;

/// How a file sink keeps its file bounded: a line that would take the file past `max_bytes`
/// first renames it to `path` + ".1" (replacing an older one) and starts a new file at `path`.
struct Rotation {
  std::filesystem::path path;  // where the descriptor's file was opened
  std::uint64_t max_bytes = kMaxLogFileBytes;
};

/// Writes each line with one write-all under a mutex, so lines never interleave.
/// A failed write loses that line and is reported on standard error; logging goes on.
class FileSink final : public Sink {
 public:
  /// Takes ownership of an open, writable file descriptor; the file is never rotated.
  explicit FileSink(int fd) noexcept : fd_(fd) {}
  /// The same, rotating the file as `rotation` says. When the file cannot be moved aside or
  /// no new one opened, the line is lost and reported like a failed write.
  FileSink(int fd, Rotation rotation) noexcept : fd_(fd), rotation_(std::move(rotation)) {}
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write_line(std::string_view line) override;

 private:
  bool make_room(std::size_t line_size);

  std::mutex mutex_;
  int fd_;
  std::optional<Rotation> rotation_;
  bool line_cut_ = false;  // an earlier write stopped mid-line
};

/// Keeps every line in memory (for tests).
class MemorySink final : public Sink {
 public:
  void write_line(std::string_view line) override;
  /// A copy of the lines written so far, each with its time stamp and line feed.
  std::vector<std::string> lines() const;
  /// Forgets the lines written so far.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace nuvex::log
