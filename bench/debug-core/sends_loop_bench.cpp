// Loop send timing: a 1-byte loop send to a loopback TCP sink, each tick's arrival time taken
// by the sink. Prints, per interval, the jitter of the spacing between ticks (p50, p99, max)
// and the drift: how far the last tick is from where exact spacing from the second tick would
// have put it (the first tick, right after the connection opened, only starts the clock). The same
// figures for a plain thread that sleeps to each due time (clock_nanosleep) and writes one byte
// on a plain socket give the machine's own floor for comparison.
//
//   nuvex_bench_sends_loop [ticks, default 1000] [interval ms ..., default 20 100]

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>  // clock_gettime, clock_nanosleep

#include <netinet/tcp.h>

#include "sends_bench_support.hpp"

namespace {

using nuvex::bench::Clock;

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  const auto index =
      static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

// Arrival times of `ticks` one-byte writes, sent by `start(uri)` until `stop()`.
template <class Start, class Stop>
std::vector<Clock::time_point> arrivals(std::size_t ticks, Start start, Stop stop) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Clock::time_point> times;
  nuvex::bench::TcpSink sink([&](std::size_t count, Clock::time_point at) {
    const std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < count; ++i) times.push_back(at);
    arrived.notify_all();
  });
  start(sink.port());
  {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return times.size() > ticks; });
  }
  stop();
  const std::lock_guard lock(mutex);
  return {times.begin() + 1, times.begin() + 1 + static_cast<std::ptrdiff_t>(ticks)};
}

void report(const char* who, const std::vector<Clock::time_point>& times,
            std::uint64_t interval_ms) {
  const auto period = static_cast<double>(interval_ms);
  std::vector<double> jitter;
  std::size_t merged = 0;  // ticks that arrived in one read with the one before
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double spacing =
        std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count();
    if (spacing == 0) ++merged;
    jitter.push_back(std::abs(spacing - period));
  }
  const std::size_t ticks = times.size();
  const double span =
      std::chrono::duration<double, std::milli>(times[ticks - 1] - times[0]).count();
  const double drift = span - period * static_cast<double>(ticks - 1);
  fmt::print(
      "{:<12} {:>4} ms x {} ticks: jitter p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms; "
      "drift {:+.3f} ms over {:.1f} s ({:+.4f} ms per tick){}\n",
      who, interval_ms, ticks, percentile(jitter, 0.50), percentile(jitter, 0.99),
      *std::ranges::max_element(jitter), drift, span / 1000, drift / static_cast<double>(ticks - 1),
      merged ? fmt::format("; {} ticks merged into one read", merged) : "");
}

void measure_engine(nuvex::runtime::Runtime& runtime, std::size_t ticks,
                    std::uint64_t interval_ms) {
  auto manager =
      nuvex::debug_core::ChannelManager::create(runtime, nuvex::debug_core::EventQueues::create());
  const auto times = arrivals(
      ticks,
      [&](std::uint16_t port) {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
        if (!nuvex::test_support::run(runtime.executor(),
                                      manager->open(1, nuvex::core::ChannelKind::TcpClient, uri))) {
          nuvex::bench::die("open");
        }
        if (!nuvex::test_support::run(
                runtime.executor(),
                manager->start_sequence(1, {{0x55}}, interval_ms, std::nullopt))) {
          nuvex::bench::die("start_sequence");
        }
      },
      [&] {
        nuvex::test_support::run(runtime.executor(), manager->stop_sequence(1));
        (void)nuvex::test_support::run(runtime.executor(), manager->close(1));
      });
  report("loop send", times, interval_ms);
}

void measure_floor(std::size_t ticks, std::uint64_t interval_ms) {
  std::atomic<bool> stopping{false};
  std::thread sender;
  const auto times = arrivals(
      ticks,
      [&](std::uint16_t port) {
        sender = std::thread([&stopping, port, interval_ms] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(port);
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            nuvex::bench::die("connect");
          }
          timespec due{};
          ::clock_gettime(CLOCK_MONOTONIC, &due);
          const char byte = 0x55;
          while (!stopping) {
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
            due.tv_nsec += static_cast<long>(interval_ms % 1000) * 1'000'000;
            due.tv_sec += static_cast<time_t>(interval_ms / 1000 + due.tv_nsec / 1'000'000'000);
            due.tv_nsec %= 1'000'000'000;
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
          }
          ::close(fd);
        });
      },
      [&] {
        stopping = true;
        sender.join();
      });
  report("plain thread", times, interval_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t ticks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  std::vector<std::uint64_t> intervals;
  for (int i = 2; i < argc; ++i) intervals.push_back(std::strtoull(argv[i], nullptr, 10));
  if (intervals.empty()) intervals = {20, 100};
  if (ticks < 2) nuvex::bench::die("need at least 2 ticks");
  nuvex::runtime::Runtime runtime;
  for (const std::uint64_t interval_ms : intervals) {
    measure_engine(runtime, ticks, interval_ms);
    measure_floor(ticks, interval_ms);
  }
  return 0;
}
