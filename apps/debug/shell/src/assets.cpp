/*
 * Finds an embedded asset by an exact-match linear search on its request path, then decompresses
 * its Brotli bytes into a buffer sized to the recorded length. An unknown path and a bad decode
 * are reported as two different errors.
 */
#include <nuvex/shell/assets.hpp>

#include "embedded.hpp"

#include <brotli/decode.h>

namespace nuvex::shell {

std::string_view asset_path_for(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") return "/index.html";
  return request_path;
}

const Asset* AssetTable::find(std::string_view request_path) const {
  std::string_view path = asset_path_for(request_path);
  for (const Asset& asset : assets_) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Expected<ServedAsset, AssetError> AssetTable::resolve(std::string_view request_path) const {
  const Asset* asset = find(request_path);
  if (asset == nullptr) return unexpected(AssetError::not_found);
  ServedAsset served{asset->mime, std::vector<std::uint8_t>(asset->size)};
  std::uint8_t none = 0;  // an empty file still needs a place to decode into
  std::uint8_t* out = served.bytes.empty() ? &none : served.bytes.data();
  // decoded goes in as the buffer's capacity and comes back as the bytes written; output longer
  // than the record is not a success, and shorter output fails the length check.
  std::size_t decoded = served.bytes.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &decoded, out);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size)
    return unexpected(AssetError::corrupt);
  return served;
}

const AssetTable& embedded_assets() {
  static const AssetTable table{detail::embedded_asset_list()};
  return table;
}

}  // namespace nuvex::shell
