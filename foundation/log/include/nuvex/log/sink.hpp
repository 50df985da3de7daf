#pragma once
// Where formatted lines go: a file descriptor or memory.

#include <mutex>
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

/// Writes each line with one write-all under a mutex, so lines never interleave.
/// A failed write loses that line and is reported on standard error; logging goes on.
class FileSink final : public Sink {
 public:
  /// Takes ownership of an open, writable file descriptor.
  explicit FileSink(int fd) noexcept : fd_(fd) {}
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write_line(std::string_view line) override;

 private:
  std::mutex mutex_;
  int fd_;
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
