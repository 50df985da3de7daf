#pragma once
// Reading and writing whole text files for the page, which has no file access of its own.
//
// A write never leaves a half-written target: the content goes to a temporary sibling created
// exclusively (so no other file is ever clobbered and two writes never share one), is synced,
// then renamed over the target.
//
// Only regular files are read or replaced: a device, FIFO or socket at the path is refused
// without being read or written (one that never ends or never answers would otherwise hold a
// blocking thread and memory without bound), and so is a path holding a NUL byte.

#include <nuvex/base/expected.hpp>

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuvex::backend {

/// The largest file read_text_file reads; a larger one is refused before anything is read.
inline constexpr std::uint64_t max_text_file_bytes = std::uint64_t{256} * 1024 * 1024;

/// The temporary sibling's preferred path: the target with its extension replaced by "tmp"
/// (".tmp" appended when it has none); a path without a file name is returned unchanged.
std::filesystem::path preferred_temp_path(const std::filesystem::path& target);

/// Writes `content` to `path` through an exclusive temporary sibling (the preferred path when
/// it is free and not the target itself, else that name with a unique suffix), syncs it and
/// renames it over the target. Errors: "failed to write {target}: {why}" for a path holding a
/// NUL byte or an existing target that is not a regular file (nothing is created then);
/// "failed to write {temp}: {io}" (the temporary path actually used; a partly written
/// temporary file is removed) or "failed to rename {target}: {io}" (the temporary file then
/// keeps the new content). Blocking.
Expected<void, std::string> write_text_file_now(const std::string& path, std::string_view content);

/// The whole file as text; "failed to read {path}: {io}", with the I/O message "stream did not
/// contain valid UTF-8" for bytes that are not UTF-8. A path holding a NUL byte, a path that
/// is no regular file and a file larger than max_text_file_bytes are refused with a message
/// saying so. Never waits on a FIFO or device. Blocking.
Expected<std::string, std::string> read_text_file_now(const std::string& path);

/// write_text_file_now on the blocking pool; "failed to write {temp}: background task failed"
/// when that job ends without a result.
asio::awaitable<Expected<void, std::string>> write_text_file(asio::any_io_executor blocking,
                                                             std::string path, std::string content);

/// read_text_file_now on the blocking pool; "failed to read {path}: background task failed"
/// when that job ends without a result.
asio::awaitable<Expected<std::string, std::string>> read_text_file(asio::any_io_executor blocking,
                                                                   std::string path);

}  // namespace nuvex::backend
