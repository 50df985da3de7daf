// The update check's answer for manifests with many file entries: fetch from the loopback test
// server, read, compare, log (INFO, into a file sink on /dev/null) and write the JSON answer as
// the update_check command does.
//
//   nuvex_bench_manifest [entries...]   (default: 20000 100000 200000)

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <nuvex/log/log.hpp>
#include <nuvex/update/check.hpp>
#include <nuvex/update/http.hpp>
#include <nuvex/update/testing/test_server.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// A manifest of a newer release with `entries` file entries under distinct platform keys.
std::string make_manifest(std::size_t entries) {
  std::string body = R"({"version":"9.0.0","pubDate":null,"note":"bench","files":{)";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    fmt::format_to(std::back_inserter(body), R"("p{:07}":{{"url":"https://x.invalid/{}"}})", i, i);
  }
  // These closing braces end the files object and then the root object.
  body += "}}";
  return body;
}

int run(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  // When no entry counts are given, the three default sizes are used.
  if (sizes.empty()) sizes = {20000, 100000, 200000};
  constexpr int rounds = 3;

  const auto filter = nuvex::log::Filter::parse("nuvex=info");
  if (!filter) return 1;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // With INFO logging going to /dev/null, the timing includes the cost of building each log record
  // but not of any terminal output.
  nuvex::log::install(
      nuvex::log::Subscriber{*filter, std::make_shared<nuvex::log::FileSink>(null_fd), {}});

  const nuvex::update::HttpClientConfig config{std::chrono::seconds(10),
                                               std::chrono::seconds(60),
                                               nuvex::update::TrustRoots::builtin(),
                                               5,
                                               {}};
  for (const std::size_t entries : sizes) {
    const std::string body = make_manifest(entries);
    // A new server is started for each size and stopped at the end of the iteration. It holds the
    // body by reference, and that body lives for the same iteration.
    nuvex::test_support::TestServer server(
        [&body](const nuvex::test_support::TestRequest&,
                nuvex::test_support::TestConnection& connection) {
          connection.respond(200, {{"Content-Type", "application/json"}}, body);
        });
    // Starting at 1e9 seconds ensures the first round's time replaces this value.
    double best = 1e9;
    std::size_t answer_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto started = Clock::now();
      // The timed span covers the fetch, reading and comparing the manifest, logging, and building
      // and dumping the JSON answer.
      const auto outcome =
          nuvex::update::check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0", config);
      nlohmann::ordered_json out;
      to_json(out, outcome);
      // With the replace handler, ill-formed UTF-8 in the outcome is replaced instead of making
      // dump throw.
      const std::string answer =
          out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      const double took = std::chrono::duration<double>(Clock::now() - started).count();
      // The outcome is checked only after the clock stops, so this check adds nothing to the
      // measured time. Any outcome other than Available ends the run with 1.
      if (!std::holds_alternative<nuvex::update::Available>(outcome)) {
        fmt::print(stderr, "{} entries: the check did not answer available: {}\n", entries,
                   answer.substr(0, 200));
        return 1;
      }
      best = std::min(best, took);
      answer_bytes = answer.size();
    }
    fmt::print("{:7} entries ({:5.2f} MB manifest, {:5.2f} MB answer): best of {} {:.3f} s\n",
               entries, static_cast<double>(body.size()) / 1e6,
               static_cast<double>(answer_bytes) / 1e6, rounds, best);
  }
  nuvex::log::uninstall();
  return 0;
}

}  // namespace

// A bad argument (not a number) ends the run with the reason.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nuvex_bench_manifest: %s\n", error.what());
    return 1;
  }
}
