#pragma once
// A streaming SHA-256 over OpenSSL's EVP interface.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

struct evp_md_ctx_st;

namespace nuvex::update::detail {

/// Feeds bytes in, gives the 32-byte digest at the end.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  /// Adds bytes to the digest.
  void update(std::span<const char> bytes);
  /// The digest of everything added; the object is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace nuvex::update::detail
