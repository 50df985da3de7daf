// Datagrams per second on loopback: through two UdpTransports against two plain blocking
// sockets (sendto/recvfrom) moving the same datagrams. Each round sends a window of datagrams
// and then receives them all, so no datagram is dropped and both sides do the same work.
// Prints both rates and the ratio (transport / plain) per size. A third loop runs the plain
// sockets registered with an epoll set, as the runtime registers every socket: it shows how
// much of the gap is the kernel's readiness bookkeeping rather than the transport's code.

#include <nuvex/transport/datagram.hpp>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace {

using asio::ip::udp;

constexpr int window = 16;                       // datagrams in flight per round
constexpr std::size_t receive_buffer = 1 << 20;  // socket receive buffer on both sides

const udp::endpoint loopback{asio::ip::make_address_v4("127.0.0.1"), 0};

// Datagrams per second of one size, as collected by the reporter.
struct Rates {
  double transport = 0;
  double plain = 0;
  double registered = 0;
};
std::map<std::int64_t, Rates> rates;

void BM_Transport(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  asio::io_context io(1);
  nuvex::core::UdpOptions options;
  options.read_timeout = std::chrono::seconds(2);
  options.recv_buffer = receive_buffer;
  auto sender =
      nuvex::transport::UdpTransport::bind_address(loopback, false, options, io.get_executor());
  auto receiver =
      nuvex::transport::UdpTransport::bind_address(loopback, false, options, io.get_executor());
  if (!sender || !receiver) {
    state.SkipWithError("bind failed");
    return;
  }
  const udp::endpoint target = *(*receiver)->local_addr();
  std::vector<std::uint8_t> payload(size, 0x5a);
  std::vector<std::uint8_t> buffer(8192);
  std::string failure;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          for (int i = 0; i < window; ++i) {
            auto sent = co_await (*sender)->send_to(payload, target);
            if (!sent) failure = sent.error().to_string();
          }
          for (int i = 0; i < window; ++i) {
            auto got = co_await (*receiver)->recv_from(buffer);
            if (!got) failure = got.error().to_string();
          }
          if (!failure.empty()) break;
        }
      },
      asio::detached);
  io.run();
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.SetItemsProcessed(state.iterations() * window);
  state.SetBytesProcessed(state.iterations() * window * static_cast<std::int64_t>(size));
}

int plain_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buffer = static_cast<int>(receive_buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, loopback.data(), static_cast<socklen_t>(loopback.size())) != 0)
    std::perror("bind");
  return fd;
}

// The plain loop; with `registered`, both sockets are also in an epoll set (edge-triggered).
void plain_loop(benchmark::State& state, bool registered) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int sender = plain_socket();
  const int receiver = plain_socket();
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (registered) {
    for (int fd : {sender, receiver}) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
      event.data.fd = fd;
      ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
  }
  udp::endpoint target;
  auto length = static_cast<socklen_t>(target.capacity());
  ::getsockname(receiver, target.data(), &length);
  target.resize(length);
  std::vector<std::uint8_t> payload(size, 0x5a);
  std::vector<std::uint8_t> buffer(8192);

  for (auto _ : state) {
    for (int i = 0; i < window; ++i) {
      if (::sendto(sender, payload.data(), payload.size(), 0, target.data(),
                   static_cast<socklen_t>(target.size())) < 0) {
        state.SkipWithError(std::strerror(errno));
      }
    }
    for (int i = 0; i < window; ++i) {
      udp::endpoint from;
      auto from_length = static_cast<socklen_t>(from.capacity());
      if (::recvfrom(receiver, buffer.data(), buffer.size(), 0, from.data(), &from_length) < 0) {
        state.SkipWithError(std::strerror(errno));
      }
    }
  }
  ::close(sender);
  ::close(receiver);
  ::close(poller);
  state.SetItemsProcessed(state.iterations() * window);
  state.SetBytesProcessed(state.iterations() * window * static_cast<std::int64_t>(size));
}

void BM_Plain(benchmark::State& state) { plain_loop(state, false); }
void BM_PlainRegistered(benchmark::State& state) { plain_loop(state, true); }

// Five repetitions each; the summary uses the medians, which a busy machine disturbs least.
BENCHMARK(BM_Transport)->Arg(64)->Arg(8192)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Plain)->Arg(64)->Arg(8192)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_PlainRegistered)
    ->Arg(64)
    ->Arg(8192)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Console output as usual, plus the datagram rates (medians, or single runs) for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto found = run.counters.find("items_per_second");
      if (found == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const std::int64_t size = std::stoll(name.substr(slash + 1));
      Rates& entry = rates[size];
      const double rate = found->second.value;
      if (name.starts_with("BM_Transport/")) entry.transport = rate;
      if (name.starts_with("BM_Plain/")) entry.plain = rate;
      if (name.starts_with("BM_PlainRegistered/")) entry.registered = rate;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nUDP datagrams/s on loopback, medians (window %d):\n", window);
  for (const auto& [size, r] : rates) {
    std::printf(
        "  %5lld B: transport %9.0f/s  plain socket loop %9.0f/s  ratio %.2f"
        "  (plain sockets in an epoll set %9.0f/s, transport ratio to it %.2f)\n",
        static_cast<long long>(size), r.transport, r.plain,
        r.plain > 0 ? r.transport / r.plain : 0.0, r.registered,
        r.registered > 0 ? r.transport / r.registered : 0.0);
  }
  return 0;
}
