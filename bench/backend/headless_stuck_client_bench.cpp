// A TCP server channel of nuvex-debug-headless with two clients, one that never
// reads and one that reads everything, and N payloads of 1 MiB sent to "all" as
// fast as the host takes its input. Prints, for the stuck client connected
// first and then last: the bytes the reading client got (within a patience
// window), the sends answered, the host's peak resident memory and how long
// close_channel took to answer.
//
//   nuvex_bench_headless_stuck_client <path to nuvex-debug-headless> [payloads,
//   default 100]

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <nuvex/test_support/child_process.hpp>
#include <nuvex/test_support/fd.hpp>
#include <nuvex/test_support/loopback_peers.hpp>
#include <nuvex/test_support/sockets.hpp>
#include <nuvex/test_support/waits.hpp>

namespace {

namespace ts = nuvex::test_support;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPayload = std::size_t{1024} * 1024;
// How long the reading client may go without a byte before the run counts what
// it has.
constexpr std::chrono::seconds kPatience{10};

// The host's output can pause for long while the stuck client holds the sends back; the
// reader gives up only when the host has been silent this long.
constexpr std::chrono::minutes kHostSilence{10};

// Peak resident memory of a process in MiB (VmHWM), 0 when it cannot be read.
double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The host's output, read on a thread: counts answers by id and finds the
// server's address.
class Output {
 public:
  explicit Output(ts::ChildProcess& host) : thread_([this, &host] { run(host); }) {}
  ~Output() { thread_.join(); }

  bool has_answer(int id) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(answered_, id) != answered_.end();
  }
  std::size_t answers_from(int first_id) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(answered_.begin(), answered_.end(), [&](int id) { return id >= first_id; }));
  }
  std::string addr() {
    std::lock_guard lock(mutex_);
    return addr_;
  }

 private:
  // Until the host's output ends (it exits).
  void run(ts::ChildProcess& host) {
    while (std::optional<std::string> line = host.read_line(kHostSilence)) take(*line);
  }
  void take(std::string_view line) {
    if (!line.starts_with("{\"id\":")) return;
    const int id = std::atoi(std::string(line.substr(6, 12)).c_str());
    std::lock_guard lock(mutex_);
    answered_.push_back(id);
    if (id == 2) {
      const auto at = line.find(R"("ok":")");
      if (at != std::string_view::npos) {
        const auto rest = line.substr(at + 6);
        addr_ = std::string(rest.substr(0, rest.find('"')));
      }
    }
  }

  std::mutex mutex_;
  std::vector<int> answered_;
  std::string addr_;
  std::thread thread_;
};

// A client of the server; a tiny receive window makes one that never reads stall the host fast.
ts::Fd connect_to(std::uint16_t port, bool tiny_window) {
  return ts::tcp_connect(port, tiny_window ? 4096 : 0);
}

void run(const std::string& host_path, std::size_t payloads, bool stuck_first) {
  // The host, quiet but for errors, with both standard streams piped.
  ts::ChildProcess host({.executable = host_path, .environment = {"NUVEX_LOG=nuvex=error"}});
  Output output(host);
  host.write_line(
      R"({"id":1,"cmd":"open_channel","args":{"channelId":1,"kind":"tcp-server","uri":"tcp://127.0.0.1:0"}})");
  ts::wait_until([&] { return output.has_answer(1); }, std::chrono::seconds(10));
  host.write_line(R"({"id":2,"cmd":"channel_local_addr","args":{"channelId":1}})");
  ts::wait_until([&] { return !output.addr().empty(); }, std::chrono::seconds(10));
  const std::uint16_t port = ts::port_of(output.addr());

  ts::Fd stuck;
  ts::Fd reading;
  if (stuck_first) {
    stuck = connect_to(port, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reading = connect_to(port, false);
  } else {
    reading = connect_to(port, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stuck = connect_to(port, true);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both joined

  std::atomic<std::size_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> chunk(1 << 20);
    while (!stop) {
      pollfd waiting{reading.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const ssize_t n = ::read(reading.get(), chunk.data(), chunk.size());
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
  });

  std::string bytes;
  bytes.reserve(kPayload * 4);
  for (std::size_t i = 0; i < kPayload; ++i) {
    if (i > 0) bytes += ',';
    bytes += std::to_string(i % 251);
  }
  const auto start = Clock::now();
  std::thread sender([&] {
    for (std::size_t i = 0; i < payloads; ++i) {
      host.write_line("{\"id\":" + std::to_string(1000 + i) +
                      R"(,"cmd":"send_bytes","args":{"channelId":1,"target":"all","bytes":[)" +
                      bytes + "]}}");
    }
  });
  const std::size_t total = payloads * kPayload;
  std::size_t last_seen = 0;
  auto last_change = Clock::now();
  while (got < total && Clock::now() - last_change < kPatience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got != last_seen) {
      last_seen = got;
      last_change = Clock::now();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  ts::wait_until([&] { return output.answers_from(1000) >= payloads; }, std::chrono::seconds(2));
  const std::size_t answered_before_close = output.answers_from(1000);
  const double peak = peak_rss_mib(host.pid());

  const auto close_start = Clock::now();
  host.write_line(R"({"id":3,"cmd":"close_channel","args":{"channelId":1}})");
  const bool closed =
      ts::wait_until([&] { return output.has_answer(3); }, std::chrono::seconds(30));
  const double close_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - close_start).count();

  stop = true;
  reader.join();
  host.close_input();
  host.wait();
  stuck.reset();
  reading.reset();
  std::printf(
      "  stuck client %-5s: reading client got %5.1f of %zu MiB in "
      "%5.1f s; %3zu of %zu sends answered; "
      "host peak RSS %7.1f MiB; close answered %s in %.0f ms\n",
      stuck_first ? "first" : "last", static_cast<double>(got) / kPayload, payloads, seconds,
      answered_before_close, payloads, peak, closed ? "" : "NOT", close_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <nuvex-debug-headless> [payloads]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t payloads = argc > 2 ? std::stoul(argv[2]) : 100;
  std::printf("%zu x 1 MiB to \"all\" of a TCP server with a client that never reads\n", payloads);
  run(argv[1], payloads, true);
  run(argv[1], payloads, false);
  return 0;
}
