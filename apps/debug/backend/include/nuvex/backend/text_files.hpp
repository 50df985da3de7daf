#pragma once
// Reading and writing whole text files for the page, which has no file access of its own.
//
// A write never leaves a half-written target: the content goes to a temporary sibling created
// exclusively (so no other file is ever clobbered and two writes never share one), is synced,
// then renamed over the target.

#include <nuvex/base/expected.hpp>

#include <asio.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace nuvex::backend {

/// The temporary sibling's preferred path: the target with its extension replaced by "tmp"
/// (".tmp" appended when it has none); a path without a file name is returned unchanged.
std::filesystem::path preferred_temp_path(const std::filesystem::path& target);

/// Writes `content` to `path` through an exclusive temporary sibling (the preferred path when
/// it is free and not the target itself, else that name with a unique suffix), syncs it and
/// renames it over the target. Errors: "failed to write {temp}: {io}" (the temporary path
/// actually used; a partly written temporary file is removed) or "failed to rename {target}:
/// {io}" (the temporary file then keeps the new content). Blocking.
Expected<void, std::string> write_text_file_now(const std::string& path, std::string_view content);

/// The whole file as text; "failed to read {path}: {io}", with the I/O message "stream did not
/// contain valid UTF-8" for bytes that are not UTF-8. Blocking.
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
