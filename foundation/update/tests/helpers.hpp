#pragma once
// Shared pieces of the updater's tests: client settings for the loopback server, file contents
// and digests (the temporary folder and the environment overrides are the common ones).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nuvex/test_support/env.hpp>
#include <nuvex/test_support/temp_dir.hpp>
#include <nuvex/test_support/waits.hpp>
#include <nuvex/update/download.hpp>
#include <nuvex/update/http.hpp>
#include <nuvex/update/testing/test_server.hpp>

namespace nuvex::update::test {

using test_support::EnvOverride;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

/// Client settings for the loopback server: the given trust and read time-out, and time-outs
/// that only end a hang otherwise.
inline HttpClientConfig loopback_config(
    std::shared_ptr<const TrustRoots> trust = TrustRoots::builtin(),
    std::chrono::milliseconds read_timeout = test_support::patience) {
  return HttpClientConfig{test_support::patience, read_timeout, std::move(trust), 5, {}};
}

using nuvex::test_support::sha256_hex;

/// Bytes that differ from position to position, so a misplaced chunk changes the digest.
inline std::string pattern(std::size_t size, std::uint32_t seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace nuvex::update::test
