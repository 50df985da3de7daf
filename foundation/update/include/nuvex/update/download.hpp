#pragma once
// The release download: resume into a ".part" file, SHA-256 on the fly, rename after a match.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <nuvex/base/expected.hpp>
#include <nuvex/update/http.hpp>

namespace nuvex::update {

/// Name of the page event that carries UpdateProgress.
inline constexpr std::string_view progress_event = "update:progress";

/// Payload of the page event "update:progress".
struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0 when the server gave no usable size

  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

/// JSON form of the event payload: {"downloaded": n, "total": n}.
void to_json(nlohmann::ordered_json& out, const UpdateProgress& progress);

/// Receives "update:progress" once per chunk written; called on the downloading thread.
using ProgressFn = std::function<void(const UpdateProgress&)>;

/// The 64-character lower-case digest text of a "sha256:"-prefixed or bare hex text, or none.
std::optional<std::string> normalize_digest(std::string_view text);

/// The wished file name reduced to a safe base name (never empty).
std::string sanitize_file_name(std::string_view name);

/// The partial file beside a destination: its last extension replaced by "part".
std::filesystem::path partial_path_for(const std::filesystem::path& destination);

/// Downloads `url` into `destination`, verified against `expected_digest`. Answers the
/// destination's path text or the failure text; logs the result. Blocking. Downloads into
/// one partial file are serialised, within the process and between processes. A body that
/// would pass the whole file's size as the manifest or the server announces it is stopped
/// there, and the partial file deleted.
Expected<std::string, std::string> download_update(std::string_view url,
                                                   std::string_view expected_digest,
                                                   const std::filesystem::path& destination,
                                                   const ProgressFn& progress);
/// The same with the client settings given, and the file's size as the manifest gives it.
Expected<std::string, std::string> download_update(
    std::string_view url, std::string_view expected_digest,
    const std::filesystem::path& destination, const ProgressFn& progress,
    const HttpClientConfig& config, std::optional<std::uint64_t> manifest_size = std::nullopt);

/// The lower-case hex SHA-256 of a whole file, or "打开失败: {}" / "读取失败: {}". Blocking.
Expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

/// 32 digest bytes as 64 lower-case hex digits.
std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

/// The user's cache folder: $XDG_CACHE_HOME, else $HOME/.cache (the home folder from the
/// user records when HOME is unset). The error is the reason it cannot be resolved.
Expected<std::filesystem::path, std::string> user_cache_folder();

/// The download folder below a cache folder: io.nuvex.debug/nuvex-updates.
std::filesystem::path download_folder(const std::filesystem::path& cache_folder);

}  // namespace nuvex::update
