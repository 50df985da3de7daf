// Download throughput with SHA-256 on the fly, from the loopback test server, against
// `curl -o file` followed by `sha256sum file` for the same body in the same run.
//
//   nuvex_bench_update [MiB=256] [rounds=3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nuvex/test_support/child_process.hpp>
#include <nuvex/test_support/temp_dir.hpp>
#include <nuvex/update/download.hpp>
#include <nuvex/update/testing/test_server.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills the body with a xorshift sequence from a fixed seed, so every run serves the same bytes
// and the same digest. It writes whole 8-byte words only: for a size of 10, bytes 0 to 7 are
// filled and bytes 8 and 9 stay zero.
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

// Runs `executable` with `arguments` to its end, its standard output into `out`; gives the exit
// status, or -1 when it cannot be started.
int run(const fs::path& executable, std::vector<std::string> arguments, const fs::path& out) {
  // Starting the child can throw. The catch turns that into -1, which main treats like any other
  // nonzero exit status.
  try {
    nuvex::test_support::ChildProcess child({.executable = executable,
                                             .environment = nuvex::test_support::base_environment(),
                                             .arguments = std::move(arguments),
                                             .pipe_input = false,
                                             .output_file = out});
    return child.wait();
  } catch (const std::exception&) {
    return -1;
  }
}

// The rate is bytes divided by 1,048,576, then by seconds. For example, 256 MiB taken in 2.0 s
// gives 128.0.
double mib_per_s(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) /
         std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  // The size argument is in MiB, so the default 256 gives a body of 268,435,456 bytes, held in
  // memory for the whole run.
  const std::string body = make_body(mib * 1024 * 1024);
  // The digest is computed once. It is both the expected hash given to download_update and the
  // value sha256sum's output must match.
  const std::string digest = nuvex::test_support::sha256_hex(body);

  // The handler holds the body by reference. This works because body is declared before server and
  // so is destroyed after it.
  nuvex::test_support::TestServer server([&body](const nuvex::test_support::TestRequest& request,
                                                 nuvex::test_support::TestConnection& connection) {
    nuvex::test_support::serve_content(request, connection, body);
  });
  const std::string url = server.url("/release.bin");

  const nuvex::test_support::TempDir scratch("nuvex-bench");
  const fs::path& folder = scratch.path();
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
    // This span covers the download together with its on-the-fly hashing and the writing of
    // ours.bin.
    const auto started = Clock::now();
    const auto result = nuvex::update::download_update(
        url, digest, folder / "ours.bin",
        [&events](const nuvex::update::UpdateProgress&) { ++events; }, config);
    const auto ours_took = Clock::now() - started;
    if (!result) {
      fmt::print(stderr, "download failed: {}\n", result.error());
      return 1;
    }

    // This span covers both process starts, curl writing curl.bin, and sha256sum reading it back.
    // It is the same work as the download, done in two steps.
    const auto curl_started = Clock::now();
    const int curl_rc = run("/usr/bin/curl", {"-s", "-o", (folder / "curl.bin").string(), url},
                            folder / "curl.out");
    const int sum_rc =
        run("/usr/bin/sha256sum", {(folder / "curl.bin").string()}, folder / "sum.out");
    const auto theirs_took = Clock::now() - curl_started;
    // sha256sum prints the hex digest first, then the file name. The >> operator stops at the
    // first white space, so sum holds only the digest.
    std::istringstream sum_file(nuvex::test_support::read_file(folder / "sum.out"));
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
    // Both files are removed after each round, so every round writes a new file and disk use stays
    // at one body per tool.
    fs::remove(folder / "ours.bin");
    fs::remove(folder / "curl.bin");
  }
  // Each side's best is its highest rate over all rounds. The two best rates may come from
  // different rounds, and the ratio divides one by the other.
  fmt::print(
      "best: download_update {:.1f} MiB/s, curl -o + sha256sum {:.1f} MiB/s (ratio {:.2f})\n",
      *std::ranges::max_element(ours), *std::ranges::max_element(theirs),
      *std::ranges::max_element(ours) / *std::ranges::max_element(theirs));
  return 0;
}
