#pragma once
// The page's files, embedded in the program Brotli-compressed and served decompressed.

#include <nuvex/base/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::shell {

/// One embedded file.
struct Asset {
  std::string_view path;                 ///< request path, e.g. "/index.html"
  std::string_view mime;                 ///< Content-Type to serve it with
  std::span<const std::uint8_t> brotli;  ///< the stored, compressed bytes
  std::size_t size = 0;                  ///< length once decompressed
};

/// A file ready to serve.
struct ServedAsset {
  std::string_view mime;            ///< Content-Type
  std::vector<std::uint8_t> bytes;  ///< decompressed content
};

/// Why a request could not be served.
enum class AssetError : std::uint8_t {
  not_found,  ///< no embedded file has that path
  corrupt,    ///< the stored bytes do not decompress to the recorded length
};

/// The request path an asset is looked up by: "" and "/" mean "/index.html".
std::string_view asset_path_for(std::string_view request_path);

/// The Content-Type for a file name, from its extension; application/octet-stream when unknown.
std::string_view mime_type_for(std::string_view path);

/// The embedded files, looked up by exact path.
class AssetTable {
 public:
  /// A table over `assets` (not copied: they are static data).
  explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}

  /// The asset for a request path (after asset_path_for); nullptr when there is none.
  const Asset* find(std::string_view request_path) const;
  /// The decompressed file for a request path.
  Expected<ServedAsset, AssetError> resolve(std::string_view request_path) const;
  /// Every asset, in table order.
  std::span<const Asset> assets() const noexcept { return assets_; }

 private:
  std::span<const Asset> assets_;
};

/// The page's files as built into this program.
const AssetTable& embedded_assets();

}  // namespace nuvex::shell
