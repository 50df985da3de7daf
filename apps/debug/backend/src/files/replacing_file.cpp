#include "replacing_file.hpp"

#include <nuvex/backend/text_files.hpp>
#include <nuvex/base/path_text.hpp>
#include <nuvex/core/io_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <random>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvex::backend::detail {
namespace {

namespace fs = std::filesystem;

constexpr int kUniqueAttempts = 64;
constexpr std::string_view kTmpExtension = ".tmp";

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

// The longest file name the folder's file system takes.
std::size_t name_limit(const fs::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// `stem` followed by `tail`, the stem cut (never inside a UTF-8 character) so that the whole
// name fits `limit` bytes.
std::string fitted_name(std::string_view stem, std::string_view tail, std::size_t limit) {
  std::size_t keep = std::min(stem.size(), limit > tail.size() ? limit - tail.size() : 0);
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
    --keep;
  return fmt::format("{}{}", stem.substr(0, keep), tail);
}

// The outcome of one attempt at creating the temporary file.
struct Attempt {
  int fd = -1;
  fs::path path;
  int error = 0;
};

Attempt open_exclusive(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return Attempt{fd, path, fd < 0 ? errno : 0};
}

// The preferred name when it is free, fits and is not the target, else that name's stem with
// unique suffixes until one is free; a name too long for the file system is cut to fit. Never
// opens an existing file, so nothing is clobbered.
Attempt create_temp(const fs::path& target) {
  const fs::path preferred = preferred_temp_path(target);
  const std::string name = preferred.filename().native();
  const std::string_view stem =
      std::string_view(name).substr(0, name.size() - kTmpExtension.size());
  const std::size_t limit = name_limit(preferred.parent_path());
  const auto beside = [&](std::string_view tail) {
    return preferred.parent_path() / fitted_name(stem, tail, limit);
  };
  const fs::path first = name.size() <= limit ? preferred : beside(kTmpExtension);
  if (first != target) {
    Attempt attempt = open_exclusive(first);
    if (attempt.fd >= 0 || attempt.error != EEXIST) return attempt;
  }
  Attempt last{-1, first, EEXIST};
  for (int i = 0; i < kUniqueAttempts; ++i) {
    last = open_exclusive(beside(fmt::format(".{}{}", unique_suffix(), kTmpExtension)));
    if (last.fd >= 0 || last.error != EEXIST) return last;
  }
  return last;
}

}  // namespace

std::string os_text(int errno_value) { return core::IoError::from_errno(errno_value).to_string(); }

std::string not_regular_text(unsigned mode) {
  if (S_ISDIR(mode)) return os_text(EISDIR);
  std::string_view kind = "special file";
  if (S_ISCHR(mode)) kind = "character device";
  if (S_ISBLK(mode)) kind = "block device";
  if (S_ISFIFO(mode)) kind = "FIFO";
  if (S_ISSOCK(mode)) kind = "socket";
  return fmt::format("not a regular file ({})", kind);
}

std::optional<std::string> replace_refusal(const fs::path& target) {
  if (base::path_holds_nul(target.native())) return std::string(base::nul_in_path_message);
  struct stat info{};
  if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return not_regular_text(info.st_mode);
  // The target itself would be the temporary file: no name to create beside it.
  if (!has_file_name(target)) return os_text(target.empty() ? ENOENT : EISDIR);
  return std::nullopt;
}

Expected<ReplacingFile, ReplacingFile::CreateFailure> ReplacingFile::create(
    const fs::path& target) {
  Attempt attempt = create_temp(target);
  if (attempt.fd < 0) return unexpected(CreateFailure{std::move(attempt.path), attempt.error});
  return ReplacingFile(attempt.fd, std::move(attempt.path), target);
}

ReplacingFile::ReplacingFile(int fd, fs::path temp, fs::path target) noexcept
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      done_(std::exchange(other.done_, true)) {}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(temp_.c_str());  // ours alone, and incomplete
}

Expected<void, ReplacingFile::CommitFailure> ReplacingFile::commit() {
  using Stage = CommitFailure::Stage;
  int error = ::fsync(fd_) == 0 ? 0 : errno;
  if (::close(std::exchange(fd_, -1)) != 0 && error == 0) error = errno;
  if (error != 0) return unexpected(CommitFailure{Stage::write, error});
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return unexpected(CommitFailure{Stage::rename, errno});
  done_ = true;
  return {};
}

}  // namespace nuvex::backend::detail

namespace nuvex::backend {

std::filesystem::path preferred_temp_path(const std::filesystem::path& target) {
  if (!detail::has_file_name(target)) return target;
  const std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  std::filesystem::path out = target;
  if (dot == std::string::npos || dot == 0) {
    out.replace_filename(name + ".tmp");
  } else {
    out.replace_filename(name.substr(0, dot) + ".tmp");
  }
  return out;
}

}  // namespace nuvex::backend
