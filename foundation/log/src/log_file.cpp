#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nuvex/log/log_file.hpp>

namespace nuvex::log {

// The file may sit in a shared temporary folder under a fixed name, so a symlink planted there
// is not followed, and a FIFO, device or someone else's file is refused. O_NONBLOCK keeps a
// FIFO without reader from blocking the open.
int open_log_path(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LogFileEnvironment current_log_file_environment() {
  LogFileEnvironment environment;
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) environment.executable = std::move(executable);
  if (const char* tmpdir = std::getenv("TMPDIR")) environment.tmpdir = tmpdir;
  return environment;
}

std::vector<std::filesystem::path> log_file_candidates(const LogFileEnvironment& environment) {
  std::vector<std::filesystem::path> candidates;
  if (environment.executable) {
    const std::filesystem::path folder = environment.executable->parent_path();
    if (!folder.empty()) candidates.push_back(folder / kLogFileName);
  }
  // An empty TMPDIR joins to the bare name, relative to the working folder.
  const std::filesystem::path temporary = environment.tmpdir ? *environment.tmpdir : "/tmp";
  candidates.push_back(temporary / kLogFileName);
  return candidates;
}

std::optional<LogFile> open_log_file(const LogFileEnvironment& environment) {
  for (const std::filesystem::path& path : log_file_candidates(environment)) {
    const int fd = open_log_path(path);
    if (fd >= 0) return LogFile{path, std::make_shared<FileSink>(fd, Rotation{path})};
  }
  return std::nullopt;
}

}  // namespace nuvex::log
