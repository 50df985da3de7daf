// Download throughput with SHA-256 on the fly, from the loopback test server, against
// `curl -o file` followed by `sha256sum file` for the same body in the same run.
//
//   nuvex_bench_update [MiB=256] [rounds=3]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nuvex/update/download.hpp>
#include <nuvex/update/testing/test_server.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string make_body(std::size_t size) {
  std::string body(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(body.data() + at, &state, 8);
  }
  return body;
}

std::string sha256_hex(const std::string& bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return nuvex::update::hex_digest(digest);
}

// Runs argv to its end with stdout into `out`; gives the exit status.
int run(const std::vector<std::string>& argv, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double mib_per_s(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) /
         std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::string body = make_body(mib * 1024 * 1024);
  const std::string digest = sha256_hex(body);

  nuvex::update::testing::TestServer server(
      [&body](const nuvex::update::testing::TestRequest& request,
              nuvex::update::testing::TestConnection& connection) {
        nuvex::update::testing::serve_content(request, connection, body);
      });
  const std::string url = server.url("/release.bin");

  std::string folder_template = (fs::temp_directory_path() / "nuvex-bench-XXXXXX").string();
  const fs::path folder = ::mkdtemp(folder_template.data());
  const nuvex::update::HttpClientConfig config{std::chrono::seconds(15),
                                               std::chrono::seconds(60),
                                               nuvex::update::TrustRoots::builtin(),
                                               5,
                                               {}};

  fmt::print("body {} MiB over http://127.0.0.1, {} rounds, files in {}\n", mib, rounds,
             folder.string());
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int round = 1; round <= rounds; ++round) {
    std::uint64_t events = 0;
    const auto started = Clock::now();
    const auto result = nuvex::update::download_update(
        url, digest, folder / "ours.bin",
        [&events](const nuvex::update::UpdateProgress&) { ++events; }, config);
    const auto ours_took = Clock::now() - started;
    if (!result) {
      fmt::print(stderr, "download failed: {}\n", result.error());
      return 1;
    }

    const auto curl_started = Clock::now();
    const int curl_rc =
        run({"curl", "-s", "-o", (folder / "curl.bin").string(), url}, folder / "curl.out");
    const int sum_rc = run({"sha256sum", (folder / "curl.bin").string()}, folder / "sum.out");
    const auto theirs_took = Clock::now() - curl_started;
    std::ifstream sum_file(folder / "sum.out");
    std::string sum;
    sum_file >> sum;
    if (curl_rc != 0 || sum_rc != 0 || sum != digest) {
      fmt::print(stderr, "curl + sha256sum failed (curl {}, sha256sum {}, digest {})\n", curl_rc,
                 sum_rc, sum);
      return 1;
    }

    ours.push_back(mib_per_s(body.size(), ours_took));
    theirs.push_back(mib_per_s(body.size(), theirs_took));
    fmt::print(
        "round {}: download_update {:8.1f} MiB/s ({:.3f} s, {} progress events) | curl -o + "
        "sha256sum {:8.1f} MiB/s ({:.3f} s)\n",
        round, ours.back(), std::chrono::duration<double>(ours_took).count(), events, theirs.back(),
        std::chrono::duration<double>(theirs_took).count());
    fs::remove(folder / "ours.bin");
    fs::remove(folder / "curl.bin");
  }
  fmt::print(
      "best: download_update {:.1f} MiB/s, curl -o + sha256sum {:.1f} MiB/s (ratio {:.2f})\n",
      *std::max_element(ours.begin(), ours.end()), *std::max_element(theirs.begin(), theirs.end()),
      *std::max_element(ours.begin(), ours.end()) /
          *std::max_element(theirs.begin(), theirs.end()));
  fs::remove_all(folder);
  return 0;
}
