#include <nuvex/backend/text_files.hpp>
#include <nuvex/base/path_text.hpp>
#include <nuvex/base/utf8.hpp>

#include <nuvex/core/io_error.hpp>
#include <nuvex/runtime/blocking.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvex::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackgroundFailed = "background task failed";
constexpr int kUniqueAttempts = 64;

std::string os_text(int errno_value) { return core::IoError::from_errno(errno_value).to_string(); }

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
  // Closes now and reports the close's own error (0 when fine).
  int close_now() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool has_file_name(const fs::path& path) {
  const fs::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

// A suffix no other writer of this process uses, and unlikely in any other process.
std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random(
      std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return fmt::format("{:x}{:04x}", ++counter, random() & 0xFFFFU);
}

// "dir/name.tmp" with the suffix inserted before ".tmp", so the file keeps the tmp extension.
fs::path with_suffix(const fs::path& temp, const std::string& suffix) {
  fs::path out = temp;
  out.replace_filename(fmt::format("{}.{}.tmp", temp.stem().native(), suffix));
  return out;
}

// The outcome of creating the temporary file: its descriptor, or the errno with the path
// that was tried.
struct TempFile {
  int fd = -1;
  fs::path path;
  int error = 0;
};

TempFile open_exclusive(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return TempFile{fd, path, fd < 0 ? errno : 0};
}

// The preferred name when it is free and not the target, else that name with unique suffixes
// until one is free. Never opens an existing file, so nothing is clobbered.
TempFile create_temp(const fs::path& target) {
  const fs::path preferred = preferred_temp_path(target);
  if (preferred != target) {
    TempFile file = open_exclusive(preferred);
    if (file.fd >= 0 || file.error != EEXIST) return file;
  }
  TempFile last{-1, preferred, EEXIST};
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    last = open_exclusive(with_suffix(preferred, unique_suffix()));
    if (last.fd >= 0 || last.error != EEXIST) return last;
  }
  return last;
}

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

// Why a file that is not a regular one is refused: the system's own text for a folder, else
// what kind of file it is.
std::string not_regular_text(mode_t mode) {
  if (S_ISDIR(mode)) return os_text(EISDIR);
  std::string_view kind = "special file";
  if (S_ISCHR(mode)) kind = "character device";
  if (S_ISBLK(mode)) kind = "block device";
  if (S_ISFIFO(mode)) kind = "FIFO";
  if (S_ISSOCK(mode)) kind = "socket";
  return fmt::format("not a regular file ({})", kind);
}

// Why an existing target must not be replaced, or none: only a regular file (or nothing) may be
// renamed over, so saving never swaps a device node, FIFO or folder for a file. A failure to
// look is left to the write itself, which reports it in its usual words.
std::optional<std::string> target_refusal(const fs::path& target) {
  struct stat info{};
  if (::stat(target.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  return not_regular_text(info.st_mode);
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
  if (!S_ISREG(info.st_mode)) return unexpected(not_regular_text(info.st_mode));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_text(errno));
  Fd owner(fd);
  if (::fstat(fd, &info) != 0) return unexpected(os_text(errno));
  if (!S_ISREG(info.st_mode)) return unexpected(not_regular_text(info.st_mode));
  return std::pair{owner.release(), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

fs::path preferred_temp_path(const fs::path& target) {
  if (!has_file_name(target)) return target;
  const std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  fs::path out = target;
  if (dot == std::string::npos || dot == 0) {
    out.replace_filename(name + ".tmp");
  } else {
    out.replace_filename(name.substr(0, dot) + ".tmp");
  }
  return out;
}

Expected<void, std::string> write_text_file_now(const std::string& path, std::string_view content) {
  const fs::path target(path);
  if (base::path_holds_nul(path))
    return unexpected(write_failed(target, base::nul_in_path_message));
  if (auto refusal = target_refusal(target)) return unexpected(write_failed(target, *refusal));
  if (!has_file_name(target)) {
    // The target itself would be the temporary file: no name to create beside it.
    return unexpected(write_failed(target, os_text(target.empty() ? ENOENT : EISDIR)));
  }
  TempFile temp = create_temp(target);
  if (temp.fd < 0) return unexpected(write_failed(temp.path, os_text(temp.error)));
  Fd fd(temp.fd);
  int error = write_all(fd.get(), content);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (const int close_error = fd.close_now(); error == 0) error = close_error;
  if (error != 0) {
    ::unlink(temp.path.c_str());  // ours alone, and incomplete
    return unexpected(write_failed(temp.path, os_text(error)));
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    // The temporary file keeps the new content, so nothing the user wrote is lost.
    return unexpected(fmt::format("failed to rename {}: {}", path, os_text(errno)));
  }
  return {};
}

Expected<std::string, std::string> read_text_file_now(const std::string& path) {
  auto fail = [&](std::string_view detail) {
    return unexpected(fmt::format("failed to read {}: {}", path, detail));
  };
  if (base::path_holds_nul(path)) return fail(base::nul_in_path_message);
  auto opened = open_regular(path);
  if (!opened) return fail(opened.error());
  Fd fd(opened->first);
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
  if (!base::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  return content;
}

asio::awaitable<Expected<void, std::string>> write_text_file(asio::any_io_executor blocking,
                                                             std::string path,
                                                             std::string content) {
  auto result = co_await runtime::run_blocking(
      blocking, [&path, &content] { return write_text_file_now(path, content); });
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
