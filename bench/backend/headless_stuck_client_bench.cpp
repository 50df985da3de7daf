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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "headless_child.hpp"

namespace {

using nuvex::bench::Child;
using nuvex::bench::write_all;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPayload = 1024 * 1024;
// How long the reading client may go without a byte before the run counts what
// it has.
constexpr std::chrono::seconds kPatience{10};

// The host, quiet but for errors, with both standard streams piped.
Child spawn_host(const std::string& host) {
  return nuvex::bench::spawn({host}, {"NUVEX_LOG=nuvex=error"}, true);
}

// Peak resident memory of a process in MiB (VmHWM), 0 when it cannot be read.
double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The host's output, read on a thread: counts answers by id and finds the
// server's address.
class Output {
 public:
  explicit Output(int fd) : thread_([this, fd] { run(fd); }) {}
  ~Output() { thread_.join(); }

  bool has_answer(int id) {
    std::lock_guard lock(mutex_);
    return std::find(answered_.begin(), answered_.end(), id) != answered_.end();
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
  void run(int fd) {
    std::string buffer;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos;
           start = end + 1) {
        take(std::string_view(buffer).substr(start, end - start));
      }
      buffer.erase(0, start);
    }
  }
  void take(std::string_view line) {
    if (!line.starts_with("{\"id\":")) return;
    const int id = std::atoi(std::string(line.substr(6, 12)).c_str());
    std::lock_guard lock(mutex_);
    answered_.push_back(id);
    if (id == 2) {
      const auto at = line.find("\"ok\":\"");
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

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int connect_to(std::uint16_t port, bool tiny_window) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tiny_window) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(2);
  return fd;
}

void run(const std::string& host_path, std::size_t payloads, bool stuck_first) {
  Child host = spawn_host(host_path);
  Output output(host.output);
  const std::string open =
      R"({"id":1,"cmd":"open_channel","args":{"channelId":1,"kind":"tcp-server","uri":"tcp://127.0.0.1:0"}})"
      "\n";
  write_all(host.input, open.data(), open.size());
  wait_for([&] { return output.has_answer(1); }, std::chrono::seconds(10));
  const std::string ask = R"({"id":2,"cmd":"channel_local_addr","args":{"channelId":1}})"
                          "\n";
  write_all(host.input, ask.data(), ask.size());
  wait_for([&] { return !output.addr().empty(); }, std::chrono::seconds(10));
  const std::string addr = output.addr();
  const auto port = static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));

  int stuck = -1;
  int reading = -1;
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
      pollfd waiting{reading, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const ssize_t n = ::read(reading, chunk.data(), chunk.size());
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
      const std::string line =
          "{\"id\":" + std::to_string(1000 + i) +
          R"(,"cmd":"send_bytes","args":{"channelId":1,"target":"all","bytes":[)" + bytes + "]}}\n";
      write_all(host.input, line.data(), line.size());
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
  wait_for([&] { return output.answers_from(1000) >= payloads; }, std::chrono::seconds(2));
  const std::size_t answered_before_close = output.answers_from(1000);
  const double peak = peak_rss_mib(host.pid);

  const std::string close = R"({"id":3,"cmd":"close_channel","args":{"channelId":1}})"
                            "\n";
  const auto close_start = Clock::now();
  write_all(host.input, close.data(), close.size());
  const bool closed = wait_for([&] { return output.has_answer(3); }, std::chrono::seconds(30));
  const double close_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - close_start).count();

  stop = true;
  reader.join();
  ::close(host.input);
  int status = 0;
  ::waitpid(host.pid, &status, 0);
  ::close(stuck);
  ::close(reading);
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
