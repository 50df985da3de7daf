/*
 * Provides the built-in trust roots, parsed once from the embedded PEM text, and two HTTP client
 * configurations that share those roots. The check and download configurations differ only in
 * their two time limits: 8 s and 15 s for the check, 15 s and 60 s for the download.
 */
#include <nuvex/update/http.hpp>

#include <cstddef>

namespace nuvex::update::detail {
// The public root certificates, embedded at build time (generated source).
extern const unsigned char builtin_roots_pem[];
extern const std::size_t builtin_roots_pem_size;
}  // namespace nuvex::update::detail

namespace nuvex::update {

std::shared_ptr<const TrustRoots> TrustRoots::builtin() {
  // The function-local static is initialised once, even under concurrent first calls, so every
  // call returns the same shared object.
  static const std::shared_ptr<const TrustRoots> roots = from_pem(std::string(
      reinterpret_cast<const char*>(detail::builtin_roots_pem), detail::builtin_roots_pem_size));
  return roots;
}

// Unlike builtin(), each call builds a new object from the given text.
std::shared_ptr<const TrustRoots> TrustRoots::from_pem(std::string pem) {
  return std::shared_ptr<const TrustRoots>(new TrustRoots(std::move(pem)));
}

HttpClientConfig check_client_config() {
  return HttpClientConfig{
      std::chrono::seconds(8), std::chrono::seconds(15), TrustRoots::builtin(), 5, {}};
}

HttpClientConfig download_client_config() {
  return HttpClientConfig{
      std::chrono::seconds(15), std::chrono::seconds(60), TrustRoots::builtin(), 5, {}};
}

}  // namespace nuvex::update
