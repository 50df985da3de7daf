#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nuvex/base/os_error.hpp>
#include <nuvex/log/log_file.hpp>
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
void report_lost_line(std::string_view reason) {
  const std::string report =
      fmt::format("nuvex-debug: writing to the log file failed, line lost: {}\n", reason);
  std::size_t ignored = 0;
  (void)write_all(STDERR_FILENO, report, ignored);
}

void report_lost_line(int error) { report_lost_line(base::os_error_message(error)); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Called with the mutex held. False when the line cannot be written (already reported).
bool FileSink::make_room(std::size_t line_size) {
  if (!rotation_) return true;  // a file without rotation just grows
  struct stat open_file{};
  if (::fstat(fd_, &open_file) != 0) return true;  // cannot tell: write as before
  const auto size = static_cast<std::uint64_t>(open_file.st_size);
  if (size == 0 || size + line_size <= rotation_->max_bytes) return true;

  const std::filesystem::path& path = rotation_->path;
  // Another process writing the same file may have moved it aside already; then the file now
  // at the path is new and only needs opening.
  struct stat at_path{};
  const bool still_there = ::stat(path.c_str(), &at_path) == 0 && same_file(at_path, open_file);
  if (still_there) {
    std::filesystem::path aside = path;
    aside += ".1";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      report_lost_line(fmt::format("the full log file cannot be moved aside: {}",
                                   base::os_error_message(errno)));
      return false;
    }
  }
  const int fd = open_log_path(path);
  if (fd < 0) {
    report_lost_line("no new log file can be opened in place of the full one");
    return false;
  }
  ::close(fd_);
  fd_ = fd;
  line_cut_ = false;  // a fragment left behind stays in the old file
  return true;
}

void FileSink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!make_room(line.size())) return;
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
