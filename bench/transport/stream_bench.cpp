// Loopback TCP throughput: the same bytes relayed from a plain sender to a plain receiver, once
// through the transport (8 KiB reads, whole writes, as a channel reads and sends) and once
// through socat with the same block size, between the same kind of sockets. Prints MB/s of each
// and their ratio; never fails on a figure.
//
//   nuvex_bench_stream [MiB per run, default 1024] [runs, default 3]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <nuvex/core/endpoint.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>
#include <nuvex/transport/stream.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nuvex::transport::TcpConnection;

constexpr std::size_t chunk = std::size_t{64} * 1024;  // sender's writes and receiver's reads
constexpr std::size_t relay_read = 8192;               // what a channel reads at once

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_stream: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

/// A blocking listener on 127.0.0.1 with a free port.
int listen_any() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    die("listen");
  }
  return fd;
}

/// A port that was free a moment ago (for socat, which must bind it itself).
std::uint16_t free_port() {
  const int fd = listen_any();
  const std::uint16_t port = port_of(fd);
  ::close(fd);
  return port;
}

/// Connects to 127.0.0.1:port, retrying for up to 5 s while nobody listens yet.
int connect_retrying(std::uint16_t port) {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    if (Clock::now() > give_up) die("connect to relay");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// The receiving end: accepts one connection and reads until `total` bytes arrived.
/// Returns the instant the last byte arrived.
Clock::time_point receive(int listener, std::size_t total) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die("accept");
  std::vector<char> buffer(chunk);
  std::size_t got = 0;
  while (got < total) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const auto end = Clock::now();
  if (got != total) {
    std::fprintf(stderr, "bench_stream: received %zu of %zu bytes\n", got, total);
    std::exit(1);
  }
  ::close(fd);
  return end;
}

/// The sending end: writes `total` bytes to an already connected socket, then closes it.
void send_all(int fd, std::size_t total) {
  std::vector<char> buffer(chunk, 'x');
  std::size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(fd, buffer.data(), std::min(chunk, total - sent), MSG_NOSIGNAL);
    if (n <= 0) die("send");
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

/// Times sender -> relay -> receiver from the sender's connect to the receiver's last byte.
template <class StartRelay>
double time_relay(std::size_t total, StartRelay start_relay) {
  const int sink = listen_any();
  auto received = std::async(std::launch::async, [&] { return receive(sink, total); });
  const std::uint16_t relay_port = start_relay(port_of(sink));
  const int source = connect_retrying(relay_port);
  const auto start = Clock::now();
  std::thread sender([source, total] { send_all(source, total); });
  const auto end = received.get();
  sender.join();
  ::close(sink);
  return std::chrono::duration<double>(end - start).count();
}

/// The transport relay: accept on a listener, connect to the receiver, 8 KiB reads, whole writes.
asio::awaitable<void> relay(nuvex::transport::TcpServerListener listener, std::uint16_t sink_port,
                            asio::any_io_executor executor, asio::any_io_executor blocking) {
  auto inbound = co_await listener.accept();
  auto outbound = co_await nuvex::transport::connect(
      *nuvex::core::parse_endpoint(fmt::format("tcp://127.0.0.1:{}", sink_port)), executor,
      blocking);
  if (!inbound || !outbound) {
    std::fprintf(stderr, "bench_stream: transport relay could not connect\n");
    std::exit(1);
  }
  std::vector<std::uint8_t> buffer(relay_read);
  for (;;) {
    auto n = co_await nuvex::transport::stream_read(inbound->connection.reader, buffer);
    if (!n) break;  // the sender closed
    auto written = co_await nuvex::transport::stream_write(
        *outbound->writer, std::span<const std::uint8_t>(buffer.data(), *n));
    if (!written) break;
  }
  (void)outbound->writer->shutdown();
}

double run_transport(std::size_t total) {
  nuvex::runtime::Runtime runtime;
  return time_relay(total, [&](std::uint16_t sink_port) {
    auto listener = nuvex::transport::listen(*nuvex::core::parse_endpoint("tcp://127.0.0.1:0"),
                                             runtime.executor());
    if (!listener) die("transport listen");
    const std::uint16_t port = listener->local_endpoint().port();
    nuvex::runtime::spawn(
        runtime.executor(),
        relay(std::move(*listener), sink_port, runtime.executor(), runtime.blocking_executor()));
    return port;
  });
}

double run_socat(std::size_t total) {
  pid_t pid = 0;
  const double seconds = time_relay(total, [&](std::uint16_t sink_port) {
    const std::uint16_t port = free_port();
    const std::string listen_address = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port);
    const std::string connect_address = fmt::format("TCP:127.0.0.1:{}", sink_port);
    const std::string block = std::to_string(relay_read);
    std::vector<char*> argv = {const_cast<char*>("socat"),
                               const_cast<char*>("-u"),
                               const_cast<char*>("-b"),
                               const_cast<char*>(block.c_str()),
                               const_cast<char*>(listen_address.c_str()),
                               const_cast<char*>(connect_address.c_str()),
                               nullptr};
    if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
      die("start socat");
    }
    return port;
  });
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t total = mib * 1024 * 1024;

  double best_transport = 1e300;
  double best_socat = 1e300;
  for (int run = 0; run < runs; ++run) {
    best_transport = std::min(best_transport, run_transport(total));
    best_socat = std::min(best_socat, run_socat(total));
  }
  const double transport_mbs = static_cast<double>(total) / best_transport / 1e6;
  const double socat_mbs = static_cast<double>(total) / best_socat / 1e6;
  std::printf("TCP relay on loopback, %zu MiB per run, best of %d runs\n", mib, runs);
  std::printf("  transport (8 KiB reads, whole writes)  %9.1f MB/s\n", transport_mbs);
  std::printf("  socat -b 8192                          %9.1f MB/s\n", socat_mbs);
  std::printf("  ratio transport / socat                %9.2f  (goal: at least 0.80)\n",
              transport_mbs / socat_mbs);
  return 0;
}
