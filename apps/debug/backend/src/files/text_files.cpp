/*
 * Reads and writes whole text files for the commands. A write is first checked with
 * replace_refusal, then goes into a ReplacingFile's temporary sibling through write_all, and
 * commit() syncs it and renames it over the target. A read refuses a NUL in the path and opens
 * only a regular file, without waiting. It bounds the size by max_text_file_bytes twice: from the
 * file's status, then again while reading. It accepts only valid UTF-8. The awaitable forms run
 * the same functions through runtime::run_blocking, and a failure of the background task itself
 * gets its own message.
 */
#include <nuvex/backend/text_files.hpp>

#include "replacing_file.hpp"

#include <nuvex/base/path_text.hpp>
#include <nuvex/base/utf8.hpp>

#include <nuvex/core/io_error.hpp>
#include <nuvex/runtime/blocking.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvex::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackgroundFailed = "background task failed";

using detail::os_text;

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops because write may take fewer bytes than asked. A call cut short by a signal (EINTR) is
// retried, any other error returns its errno, and 0 means every byte was written.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string write_failed(const fs::path& temp, std::string_view detail) {
  return fmt::format("failed to write {}: {}", temp.native(), detail);
}

std::string too_large_text(std::uint64_t size) {
  return fmt::format("file too large ({} bytes, at most {})", size, max_text_file_bytes);
}

// Opens a regular file for reading without ever waiting: the path is looked at first, so a
// device or FIFO is not even opened, and the opened file is checked again in case the path was
// swapped in between. Gives the descriptor and the size, or the reason.
Expected<std::pair<int, std::uint64_t>, std::string> open_regular(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return unexpected(os_text(errno));
  if (!S_ISREG(info.st_mode)) return unexpected(detail::not_regular_text(info.st_mode));
  // O_NONBLOCK keeps the open from hanging if a FIFO was swapped in after the stat. O_NOCTTY keeps
  // a terminal from becoming the controlling one. O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_text(errno));
  // Closes the descriptor on each early return below; release() hands it to the caller only on
  // success.
  Fd owner(fd);
  // Checks the file actually opened, since the path may have been replaced between stat and open.
  if (::fstat(fd, &info) != 0) return unexpected(os_text(errno));
  if (!S_ISREG(info.st_mode)) return unexpected(detail::not_regular_text(info.st_mode));
  return std::pair{owner.release(), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

Expected<void, std::string> write_text_file_now(const std::string& path, std::string_view content) {
  const fs::path target(path);
  // Refused before any temporary exists, so a refused target leaves nothing behind.
  if (auto refusal = detail::replace_refusal(target))
    return unexpected(write_failed(target, *refusal));
  auto file = detail::ReplacingFile::create(target);
  // A create failure names the temporary path that was tried, not the target.
  if (!file) return unexpected(write_failed(file.error().path, os_text(file.error().error)));
  if (const int error = write_all(file->fd(), content); error != 0)
    return unexpected(write_failed(file->temp_path(), os_text(error)));
  // On a write-stage failure the file is dropped without keep(), so its destructor removes the
  // temporary and the target stays as it was.
  auto committed = file->commit();
  if (!committed && committed.error().stage == detail::ReplacingFile::CommitFailure::Stage::write)
    return unexpected(write_failed(file->temp_path(), os_text(committed.error().error)));
  if (!committed) {
    // The temporary file keeps the new content, so nothing the user wrote is lost.
    file->keep();
    // This message names the target, while the write failures above name the temporary.
    return unexpected(
        fmt::format("failed to rename {}: {}", path, os_text(committed.error().error)));
  }
  return {};
}

Expected<std::string, std::string> read_text_file_now(const std::string& path) {
  auto fail = [&](std::string_view detail) {
    return unexpected(fmt::format("failed to read {}: {}", path, detail));
  };
  // Checked first because c_str() would end the path at the NUL, so the calls below would open a
  // different file.
  if (base::path_holds_nul(path)) return fail(base::nul_in_path_message);
  auto opened = open_regular(path);
  if (!opened) return fail(opened.error());
  Fd fd(opened->first);
  // The size from the file's status is checked before any read and also sizes the reserve. For
  // example, a file of 100000 bytes is read in chunks of 65536 and 34464 bytes, and a read of 0
  // then ends the loop.
  if (opened->second > max_text_file_bytes) return fail(too_large_text(opened->second));
  std::string content;
  content.reserve(static_cast<std::size_t>(opened->second));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read: the bound holds for what is read, too.
    if (content.size() > max_text_file_bytes) return fail(too_large_text(content.size()));
  }
  // UTF-8 is checked once the whole file is in, so a character split between two reads is not
  // refused.
  if (!base::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  return content;
}

asio::awaitable<Expected<void, std::string>> write_text_file(asio::any_io_executor blocking,
                                                             std::string path,
                                                             std::string content) {
  auto result = co_await runtime::run_blocking(
      blocking, [&path, &content] { return write_text_file_now(path, content); });
  // A false result means the background task failed, not the write. The message names the
  // preferred temporary path because the path actually used is not known here.
  if (!result) co_return unexpected(write_failed(preferred_temp_path(path), kBackgroundFailed));
  co_return std::move(result).value();
}

asio::awaitable<Expected<std::string, std::string>> read_text_file(asio::any_io_executor blocking,
                                                                   std::string path) {
  auto job = [&path] { return read_text_file_now(path); };
  auto result = co_await runtime::run_blocking(blocking, job);
  if (!result) co_return unexpected(fmt::format("failed to read {}: {}", path, kBackgroundFailed));
  co_return std::move(result).value();
}

}  // namespace nuvex::backend
