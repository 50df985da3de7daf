#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include <nuvex/base/os_error.hpp>
#include <nuvex/log/sink.hpp>

namespace nuvex::log {
namespace {

// Writes all of `data`; returns 0 or the errno of the failure, with the bytes written so far.
int write_all(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// The one report of a lost line; written straight to fd 2 so it cannot recurse into logging.
void report_lost_line(int error) {
  const std::string report =
      fmt::format("nuvex-debug: writing to the log file failed, line lost: {}\n",
                  base::os_error_message(error));
  std::size_t ignored = 0;
  (void)write_all(STDERR_FILENO, report, ignored);
}

}  // namespace

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::size_t written = 0;
  if (line_cut_) {
    // End the fragment an earlier failed write left behind, so this line starts clean.
    if (const int error = write_all(fd_, "\n", written); error != 0) {
      report_lost_line(error);
      return;
    }
    line_cut_ = false;
  }
  if (const int error = write_all(fd_, line, written); error != 0) {
    line_cut_ = written > 0;
    report_lost_line(error);
  }
}

void MemorySink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace nuvex::log
