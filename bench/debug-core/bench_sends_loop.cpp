// Loop send timing: a 1-byte loop send to a loopback TCP sink, each tick's arrival time taken
// by the sink. Prints, per interval, the jitter of the spacing between ticks (p50, p99, max)
// and the drift: how far the last tick is from where exact spacing would have put it.
//
//   nuvex_bench_sends_loop [ticks, default 1000] [interval ms ..., default 20 100]

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "bench_sends_support.hpp"

namespace {

using nuvex::bench::Clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

void measure(nuvex::runtime::Runtime& runtime, std::size_t ticks, std::uint64_t interval_ms) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Clock::time_point> times;
  nuvex::bench::TcpSink sink([&](std::size_t count, Clock::time_point at) {
    const std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < count; ++i) times.push_back(at);
    arrived.notify_all();
  });
  auto manager = nuvex::debug_core::ChannelManager::create(runtime, nuvex::debug_core::EventQueues::create());
  if (!nuvex::bench::run(runtime, manager->open(1, nuvex::core::ChannelKind::TcpClient, sink.uri()))) {
    nuvex::bench::die("open");
  }
  if (!nuvex::bench::run(runtime, manager->start_sequence(1, {{0x55}}, interval_ms, std::nullopt))) {
    nuvex::bench::die("start_sequence");
  }
  {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return times.size() >= ticks; });
  }
  nuvex::bench::run(runtime, manager->stop_sequence(1));
  (void)nuvex::bench::run(runtime, manager->close(1));

  const double period = static_cast<double>(interval_ms);
  std::vector<double> jitter;
  std::size_t merged = 0;  // ticks that arrived in one read with the one before
  for (std::size_t i = 1; i < ticks; ++i) {
    const double spacing = std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count();
    if (spacing == 0) ++merged;
    jitter.push_back(std::abs(spacing - period));
  }
  const double span = std::chrono::duration<double, std::milli>(times[ticks - 1] - times[0]).count();
  const double drift = span - period * static_cast<double>(ticks - 1);
  fmt::print("loop send {:>4} ms x {} ticks: jitter p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms; "
             "drift {:+.3f} ms over {:.1f} s ({:+.4f} ms per tick){}\n",
             interval_ms, ticks, percentile(jitter, 0.50), percentile(jitter, 0.99),
             *std::max_element(jitter.begin(), jitter.end()), drift, span / 1000,
             drift / static_cast<double>(ticks - 1),
             merged ? fmt::format("; {} ticks merged into one read", merged) : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t ticks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  std::vector<std::uint64_t> intervals;
  for (int i = 2; i < argc; ++i) intervals.push_back(std::strtoull(argv[i], nullptr, 10));
  if (intervals.empty()) intervals = {20, 100};
  if (ticks < 2) nuvex::bench::die("need at least 2 ticks");
  nuvex::runtime::Runtime runtime;
  for (const std::uint64_t interval_ms : intervals) measure(runtime, ticks, interval_ms);
  return 0;
}
