// End to end through nuvex-debug-headless: a loopback TCP sender writes into a tcp-server
// channel and the bytes come back as "debug:rx" lines on the host's standard output; MB/s of
// payload from the first byte sent to the last byte seen in a line. The same bytes moved by
// socat (TCP listener to standard output) give the reference figure. Each program's CPU time
// (user and system, the whole process) per MiB is printed beside it: on a busy machine the
// rates swing with the load, the CPU each byte costs much less. The runs end with the median of
// each figure and the number of runs in which bytes were lost.
//
//   nuvex_bench_headless_throughput <path to nuvex-debug-headless> [MiB, default 64] [runs, default
//   3]

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nuvex/test_support/child_process.hpp>
#include <nuvex/test_support/fd.hpp>
#include <nuvex/test_support/loopback_peers.hpp>
#include <nuvex/test_support/sockets.hpp>

namespace {

namespace ts = nuvex::test_support;
using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:`port`, retried while nothing listens there yet (socat starting).
ts::Fd connect_loopback(std::uint16_t port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (std::optional<ts::Fd> fd = ts::try_tcp_connect(port)) return std::move(*fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "cannot connect to port %u\n", port);
  std::exit(2);
}

std::uint16_t free_port() { return ts::port_of(ts::tcp_listener().get()); }

// Sends `total` bytes in 64 KiB writes, then closes; stops early when the reader has gone.
std::thread start_sender(int fd, std::size_t total) {
  return std::thread([fd, total] {
    std::vector<std::uint8_t> chunk(std::size_t{64} * 1024);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31);
    std::size_t sent = 0;
    try {
      while (sent < total) {
        if (total - sent < chunk.size()) chunk.resize(total - sent);
        ts::write_all(fd, chunk);
        sent += chunk.size();
      }
    } catch (const std::exception&) {
      return;
    }
    ::shutdown(fd, SHUT_WR);
  });
}

// Reads lines of `fd`, handing each to `on_line` until it returns false or `idle` passes
// without output. Reads straight into the buffer the lines are taken from.
template <class OnLine>
void read_lines(int fd, std::chrono::milliseconds idle, OnLine on_line) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> buffer(4 * kChunk);
  std::size_t held = 0;
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(idle.count())) <= 0) return;
    if (buffer.size() - held < kChunk) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n <= 0) return;
    const std::size_t searched = held;  // buffer[0, held) holds no line feed
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (std::size_t from = searched;;) {
      const void* found = std::memchr(buffer.data() + from, '\n', held - from);
      if (found == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
      if (!on_line(std::string_view(buffer.data() + start, end - start))) return;
      start = from = end + 1;
    }
    std::memmove(buffer.data(), buffer.data() + start, held - start);
    held -= start;
  }
}

// Payload bytes in one debug:rx line: the element count of each "bytes" array.
std::size_t rx_bytes(std::string_view line) {
  if (!line.starts_with(R"({"event":"debug:rx")")) return 0;
  constexpr std::string_view key = R"("bytes":[)";
  std::size_t total = 0;
  for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at)) {
    at += key.size();
    const std::size_t end = line.find(']', at);
    if (end > at)
      total += static_cast<std::size_t>(std::count(line.begin() + at, line.begin() + end, ',')) + 1;
    at = end;
  }
  return total;
}

std::optional<std::string> answer_text(std::string_view line, int id) {
  const std::string prefix = R"({"id":)" + std::to_string(id) + R"(,"ok":")";
  if (!line.starts_with(prefix)) return std::nullopt;
  const auto rest = line.substr(prefix.size());
  return std::string(rest.substr(0, rest.find('"')));
}

struct Figures {
  double mb_per_s = 0;
  double cpu_seconds = 0;  // the child's user and system time, start to end
  double page_faults = 0;  // the child's minor page faults (fresh memory touched), start to end
  bool lost = false;       // some bytes never arrived
};

struct Usage {
  double cpu_seconds = 0;
  double page_faults = 0;
};

// User and system CPU seconds and minor page faults of all the children this process has
// waited for so far.
Usage reaped_children() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_minflt)};
}

// Waits for the child; answers its CPU time in seconds and its minor page faults (the one child
// reaped in between).
Usage reap(ts::ChildProcess& child) {
  const Usage before = reaped_children();
  child.wait();
  const Usage after = reaped_children();
  return {after.cpu_seconds - before.cpu_seconds, after.page_faults - before.page_faults};
}

// The program at `executable` with `arguments`, its standard output piped back.
ts::ChildOptions piped(std::string executable, std::vector<std::string> environment,
                       std::vector<std::string> arguments, bool pipe_input) {
  return {.executable = std::move(executable),
          .environment = std::move(environment),
          .arguments = std::move(arguments),
          .pipe_input = pipe_input};
}

Figures through_headless(const std::string& host, std::size_t total) {
  std::vector<std::string> environment{"NUVEX_LOG=nuvex=warn"};
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  ts::ChildProcess child(piped(host, environment, {}, true));
  const int output = child.output_fd();
  // One after the other: the host runs its calls in parallel.
  child.write_line(
      R"({"id":1,"cmd":"open_channel","args":{"channelId":1,"kind":"tcp-server","uri":"tcp://127.0.0.1:0"}})");
  read_lines(output, std::chrono::seconds(10),
             [](std::string_view line) { return !line.starts_with(R"({"id":1,)"); });
  child.write_line(R"({"id":2,"cmd":"channel_local_addr","args":{"channelId":1}})");
  std::string addr;
  read_lines(output, std::chrono::seconds(10), [&](std::string_view line) {
    if (auto text = answer_text(line, 2)) addr = *text;
    return addr.empty();
  });
  if (addr.empty()) {
    std::fprintf(stderr, "the host gave no address\n");
    std::exit(2);
  }
  ts::Fd fd = connect_loopback(ts::port_of(addr));
  const auto start = Clock::now();
  std::thread sender = start_sender(fd.get(), total);
  std::size_t seen = 0;
  auto last = start;
  read_lines(output, std::chrono::seconds(5), [&](std::string_view line) {
    if (const std::size_t n = rx_bytes(line); n > 0) {
      seen += n;
      last = Clock::now();
    }
    return seen < total;
  });
  sender.join();
  fd.reset();
  child.close_input();
  read_lines(output, std::chrono::seconds(10), [](std::string_view) { return true; });
  const Usage usage = reap(child);
  if (seen != total)
    std::printf("  (headless: %zu of %zu bytes arrived; the rest was lost to lag)\n", seen, total);
  return {static_cast<double>(seen) / 1e6 / std::chrono::duration<double>(last - start).count(),
          usage.cpu_seconds, usage.page_faults, seen != total};
}

Figures through_socat(std::size_t total) {
  const std::uint16_t port = free_port();
  ts::ChildProcess child(piped(
      "/usr/bin/socat", {},
      {"-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "STDOUT"}, false));
  ts::Fd fd = connect_loopback(port);
  const auto start = Clock::now();
  std::thread sender = start_sender(fd.get(), total);
  std::vector<char> chunk(1 << 20);
  std::size_t seen = 0;
  while (seen < total) {
    const ssize_t n = ::read(child.output_fd(), chunk.data(), chunk.size());
    if (n <= 0) break;
    seen += static_cast<std::size_t>(n);
  }
  const auto end = Clock::now();
  sender.join();
  fd.reset();
  const Usage usage = reap(child);
  return {static_cast<double>(seen) / 1e6 / std::chrono::duration<double>(end - start).count(),
          usage.cpu_seconds, usage.page_faults, seen != total};
}

// The middle value (the mean of the two middle ones for an even count).
double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <nuvex-debug-headless> [MiB] [runs]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 64;
  const std::size_t runs = std::max<std::size_t>(1, argc > 3 ? std::stoul(argv[3]) : 3);
  const std::size_t total = mib * 1024 * 1024;
  std::printf("%zu MiB from a loopback TCP sender, %zu runs each\n", mib, runs);
  const auto per_mib = [mib](double value) { return value / static_cast<double>(mib); };
  std::vector<double> ratios, headless_cpu, socat_cpu;
  std::size_t lossy = 0;
  for (std::size_t run = 0; run < runs; ++run) {
    const Figures headless = through_headless(argv[1], total);
    const Figures socat = access("/usr/bin/socat", X_OK) == 0 ? through_socat(total) : Figures{};
    const double ratio = socat.mb_per_s > 0 ? headless.mb_per_s / socat.mb_per_s : 0.0;
    std::printf(
        "  headless debug:rx lines %8.1f MB/s   socat %8.1f MB/s   ratio %.3f   "
        "CPU ms/MiB headless %.2f socat %.2f   page faults/MiB headless %.0f socat %.0f\n",
        headless.mb_per_s, socat.mb_per_s, ratio, per_mib(headless.cpu_seconds * 1000),
        per_mib(socat.cpu_seconds * 1000), per_mib(headless.page_faults),
        per_mib(socat.page_faults));
    ratios.push_back(ratio);
    headless_cpu.push_back(per_mib(headless.cpu_seconds * 1000));
    socat_cpu.push_back(per_mib(socat.cpu_seconds * 1000));
    if (headless.lost) ++lossy;
  }
  std::printf(
      "median of %zu runs: ratio %.3f (goal 0.6)   CPU ms/MiB headless %.2f socat %.2f   "
      "runs that lost bytes: %zu\n",
      runs, median(ratios), median(headless_cpu), median(socat_cpu), lossy);
  return 0;
}
