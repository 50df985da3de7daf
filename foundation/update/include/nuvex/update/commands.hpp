#pragma once
// The six update commands of the page, as plain functions over already-read arguments.
// update_check and update_download block: the dispatcher runs them on the runtime's pool for
// blocking work; when that task yields no result it answers check_task_failed() or
// download_task_failed(text). The other four return at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nuvex/base/expected.hpp>
#include <nuvex/update/check.hpp>
#include <nuvex/update/download.hpp>
#include <nuvex/update/opener.hpp>
#include <nuvex/update/outcome.hpp>

namespace nuvex::update {

/// update_check: the outcome (never fails). Blocking; a stop asked for through `stop` ends
/// the request at once.
UpdateOutcome update_check(const std::optional<std::string>& base, std::string_view product,
                           std::string_view channel, std::string_view current,
                           std::stop_token stop = {});

/// The outcome when the check's blocking task produced no result.
UpdateOutcome check_task_failed();

/// Where and how update_download fetches; the defaults are the production ones.
struct DownloadSetup {
  /// The cache folder; none resolves the user's (user_cache_folder()).
  std::optional<std::filesystem::path> cache_folder;
  HttpClientConfig http = download_client_config();
};

/// update_download: the verified file's path text, or the failure text. `size` is the file's
/// size as the manifest gives it, if it does. Blocking.
Expected<std::string, std::string> update_download(std::string_view url, std::string_view sha256,
                                                   std::string_view filename,
                                                   std::optional<std::uint64_t> size,
                                                   const ProgressFn& progress,
                                                   const DownloadSetup& setup = {});

/// The failure text when the download's blocking task produced no result.
std::string download_task_failed(std::string_view runtime_text);

/// update_apply: always refused on this platform; the file is not touched.
Expected<void, std::string> update_apply(std::string_view new_path);

/// update_open: opens an http(s) address in the browser, not waiting for it.
Expected<void, std::string> update_open(std::string_view url);
/// The same through a given opener (tests).
Expected<void, std::string> update_open(std::string_view url, Opener& opener);

/// update_reveal: shows a path in the file manager, made absolute first.
Expected<void, std::string> update_reveal(std::string_view path);
/// The same through a given opener (tests).
Expected<void, std::string> update_reveal(std::string_view path, Opener& opener);

/// update_platform: the platform key of this build's file in a manifest, "linux".
std::string_view update_platform();

}  // namespace nuvex::update
