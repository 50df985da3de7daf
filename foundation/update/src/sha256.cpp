/*
 * Wraps an OpenSSL EVP context as a streaming SHA-256 and hashes whole files by reading them in 64
 * KiB blocks, giving the digest as lowercase hex. A Sha256 is fed with update and read once with
 * finish.
 */
#include "sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nuvex/base/os_error.hpp>
#include <nuvex/update/download.hpp>

namespace nuvex::update {
namespace detail {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // A failed allocation or init frees whatever was created and throws bad_alloc, so a constructed
  // object always holds a ready context.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const char> bytes) {
  EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // The length is not checked; SHA-256 always fills 32 bytes.
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  return digest;
}

}  // namespace detail

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  // High nibble first: byte 0xA3 becomes "a3", so 32 bytes give 64 characters.
  for (const std::uint8_t byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

Expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(fmt::format("打开失败: {}", base::os_error_message(errno)));
  detail::Sha256 digest;
  std::vector<char> block(std::size_t{64} * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    // A read cut short by a signal is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return unexpected(fmt::format("读取失败: {}", base::os_error_message(error)));
    }
    // A read of zero bytes is end of file; an empty file yields the digest of no input.
    if (got == 0) break;
    digest.update(std::span<const char>(block.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return hex_digest(digest.finish());
}

}  // namespace nuvex::update
