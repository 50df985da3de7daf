// Broadcast queue: cost of one publish with 0, 1 and 4 (stalled) receivers, and the throughput
// of one receiver task on a worker thread while this thread publishes.

#include <nuvex/runtime/broadcast.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace nuvex::runtime;

constexpr std::size_t capacity = 4096;  // the received-data queue's capacity

/// About the size of a small event record.
struct Record {
  std::uint64_t channel_id;
  std::uint64_t at_ms;
  std::uint64_t sequence;
};

void publish(benchmark::State& state) {
  auto [tx, rx] = broadcast_channel<Record>(capacity);
  std::vector<BroadcastReceiver<Record>> receivers;
  const auto count = static_cast<int>(state.range(0));
  receivers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) receivers.push_back(tx.subscribe());
  {
    auto first = std::move(rx);
  }  // only the subscribed ones stay; they never read (stalled)

  std::uint64_t sequence = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tx.send(Record{1, 2, sequence++}));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["receivers"] = count;
}
BENCHMARK(publish)->Arg(0)->Arg(1)->Arg(4);

void receiver_throughput(benchmark::State& state) {
  Runtime runtime(1, 1);
  constexpr std::uint64_t batch = 1 << 16;
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto [tx, rx] = broadcast_channel<Record>(capacity);
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> closed{false};
    spawn(runtime.executor(),
          [](BroadcastReceiver<Record> rx, std::atomic<std::uint64_t>& received,
             std::atomic<bool>& closed) -> asio::awaitable<void> {
            for (;;) {
              auto result = co_await rx.recv();
              if (result) {
                received.fetch_add(1, std::memory_order_release);
              } else if (std::holds_alternative<Closed>(result.error())) {
                break;
              }
            }
            closed.store(true, std::memory_order_release);
          }(std::move(rx), received, closed));

    for (std::uint64_t i = 0; i < batch; ++i) {
      // Stay within the ring so that every record is delivered (no lag, no loss).
      while (i - received.load(std::memory_order_acquire) >= capacity - 64)
        std::this_thread::yield();
      tx.send(Record{1, 2, i});
    }
    {
      auto gone = std::move(tx);
    }
    while (!closed.load(std::memory_order_acquire)) std::this_thread::yield();
    total += received.load();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(receiver_throughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
