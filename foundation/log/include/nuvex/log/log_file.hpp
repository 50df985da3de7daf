#pragma once
// Finding and opening the log file: next to the executable, else in the temporary folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nuvex/log/sink.hpp>

namespace nuvex::log {

/// The log file's name in either place.
inline constexpr std::string_view kLogFileName = "nuvex-debug.log";

/// What decides the two places; read from the process, or made up by tests.
struct LogFileEnvironment {
  std::optional<std::filesystem::path> executable;  // the running executable's path, if known
  std::optional<std::string> tmpdir;                // TMPDIR as set (even empty); none when unset
};

/// The environment of this process: /proc/self/exe and TMPDIR.
LogFileEnvironment current_log_file_environment();

/// The paths to try, in order: the executable's folder (when it has one), then the temporary
/// folder (TMPDIR taken unchanged, an empty value giving the bare name; else /tmp).
std::vector<std::filesystem::path> log_file_candidates(const LogFileEnvironment& environment);

/// An opened log file and the writer that owns its descriptor.
struct LogFile {
  std::filesystem::path path;
  std::shared_ptr<FileSink> sink;
};

/// Opens one place: write-only, append, create (0666 before the umask), never truncated. A
/// symlink, or anything but a regular file owned by this user, is refused. Gives the
/// descriptor, or -1.
int open_log_path(const std::filesystem::path& path);

/// Opens the first candidate that works (open_log_path), the next place tried after a refusal.
/// The sink rotates the file at kMaxLogFileBytes. Nothing when no place can be opened.
std::optional<LogFile> open_log_file(const LogFileEnvironment& environment);

}  // namespace nuvex::log
