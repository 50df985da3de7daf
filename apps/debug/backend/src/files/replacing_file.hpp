#pragma once
// A file replaced in one step, as the text file commands and the pcap export save: the new
// content goes to a temporary sibling created exclusively (so no other file is ever clobbered
// and two writers never share one), is synced, then renamed over the target. A reader never
// sees a half-written target, and a failed save leaves the old one as it was.

#include <nuvex/base/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nuvex::backend::detail {

/// The system's text for an errno value, as the commands write it.
std::string os_text(int errno_value);

/// Why a file of this mode is not a regular one: the system's text for a folder, else
/// "not a regular file ({kind})", e.g. "character device".
std::string not_regular_text(unsigned mode);

/// Why `target` may not be replaced, or none: a path holding a NUL byte (the system would cut
/// it short), an existing target that is not a regular file ("not a regular file (FIFO)", the
/// system's text for a folder: saving would swap a device node, FIFO or folder for a file), or a
/// path without a file name. A target that cannot be looked at is left to the write.
std::optional<std::string> replace_refusal(const std::filesystem::path& target);

/// The temporary sibling of one save; removed when dropped before it was committed or kept.
class ReplacingFile {
 public:
  /// Why the temporary file could not be created: the errno, with the path that was tried.
  struct CreateFailure {
    std::filesystem::path path;
    int error = 0;
  };
  /// Why commit() failed: writing the file out (sync or close), or the rename.
  struct CommitFailure {
    enum class Stage : std::uint8_t { write, rename };
    Stage stage;
    int error = 0;
  };

  /// Creates the temporary sibling of `target` (call replace_refusal first): the preferred
  /// name (preferred_temp_path) when it is free, fits the file system and is not the target
  /// itself, else a shorter or suffixed name beside it; mode 0666 before the process's mask.
  static Expected<ReplacingFile, CreateFailure> create(const std::filesystem::path& target);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  /// The temporary file, open for writing.
  int fd() const noexcept { return fd_; }
  /// Where the temporary file is.
  const std::filesystem::path& temp_path() const noexcept { return temp_; }

  /// Syncs and closes the temporary file, then renames it over the target.
  Expected<void, CommitFailure> commit();
  /// Leaves the temporary file in place although it was not committed (it holds content that
  /// must not be lost).
  void keep() noexcept { done_ = true; }

 private:
  ReplacingFile(int fd, std::filesystem::path temp, std::filesystem::path target) noexcept;

  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool done_ = false;  // renamed or kept: not removed
};

}  // namespace nuvex::backend::detail
