#pragma once
// The release manifest and its reader.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <nuvex/base/expected.hpp>

namespace nuvex::update {

/// One downloadable file of a release.
struct UpdateFile {
  std::string url;
  std::optional<std::string> md5;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;

  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};

/// The files of a release by platform key, ordered byte-wise by key.
using UpdateFiles = std::map<std::string, UpdateFile>;

/// The release manifest that an update check fetches.
struct Manifest {
  std::string version;
  std::optional<std::string> pub_date;
  std::optional<std::string> note;
  UpdateFiles files;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

/// Reads a manifest (object or array form). The error is the reader's message followed by
/// " at line L column C".
Expected<Manifest, std::string> read_manifest(std::string_view body);

/// Reads a files object (platform key to UpdateFile); errors as read_manifest.
Expected<UpdateFiles, std::string> read_update_files(std::string_view body);

/// JSON form the page receives: keys url, md5, sha256, size; absent values as null.
void to_json(nlohmann::ordered_json& out, const UpdateFile& file);
/// JSON form the page receives: keys version, pubDate, note, files; absent values as null.
void to_json(nlohmann::ordered_json& out, const Manifest& manifest);

}  // namespace nuvex::update
