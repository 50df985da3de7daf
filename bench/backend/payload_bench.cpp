// Writing "debug:rx" payloads: ns per received byte for batches of 1, 8 and 9 frames of 8 KiB,
// with the hand-written ordered writer (bytes in decimal, as the headless host writes them, and in
// base64, as the window takes them) and with nlohmann::ordered_json building and dumping the
// same decimal payload, in the same run.

#include <nuvex/backend/payloads.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>

namespace {

using nuvex::debug_core::RxBatchEvent;
using nuvex::debug_core::RxFrame;

constexpr std::size_t kFrameBytes = std::size_t{8} * 1024;

RxBatchEvent make_batch(std::size_t frames) {
  std::mt19937 random(7);
  RxBatchEvent batch{42, {}};
  for (std::size_t i = 0; i < frames; ++i) {
    RxFrame frame{1'700'000'000'000 + i, "192.168.1.20:50123",
                  std::vector<std::uint8_t>(kFrameBytes)};
    for (auto& b : frame.bytes) b = static_cast<std::uint8_t>(random());
    batch.frames.push_back(std::move(frame));
  }
  return batch;
}

std::string nlohmann_payload(const RxBatchEvent& batch) {
  nlohmann::ordered_json payload;
  payload["channelId"] = batch.channel_id;
  nlohmann::ordered_json frames = nlohmann::ordered_json::array();
  for (const RxFrame& frame : batch.frames) {
    nlohmann::ordered_json item;
    item["atMs"] = frame.at_ms;
    item["peer"] =
        frame.peer ? nlohmann::ordered_json(*frame.peer) : nlohmann::ordered_json(nullptr);
    item["bytes"] = frame.bytes;
    frames.push_back(std::move(item));
  }
  payload["frames"] = std::move(frames);
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void report(benchmark::State& state, std::size_t bytes) {
  const auto total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  // Time per received byte (printed with its unit, e.g. 460ps = 0.46 ns).
  state.counters["per_byte"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ordered_writer(benchmark::State& state, nuvex::backend::BytesForm form) {
  const RxBatchEvent batch = make_batch(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string payload = nuvex::backend::rx_payload(batch, form);
    benchmark::DoNotOptimize(payload.data());
  }
  report(state, batch.frames.size() * kFrameBytes);
}

void BM_OrderedWriter(benchmark::State& state) {
  ordered_writer(state, nuvex::backend::BytesForm::decimal);
}

void BM_OrderedWriterBase64(benchmark::State& state) {
  ordered_writer(state, nuvex::backend::BytesForm::base64);
}

void BM_NlohmannOrderedJson(benchmark::State& state) {
  const RxBatchEvent batch = make_batch(static_cast<std::size_t>(state.range(0)));
  if (nlohmann_payload(batch) !=
      nuvex::backend::rx_payload(batch, nuvex::backend::BytesForm::decimal)) {
    state.SkipWithError("the two payloads differ");
    return;
  }
  for (auto _ : state) {
    std::string payload = nlohmann_payload(batch);
    benchmark::DoNotOptimize(payload.data());
  }
  report(state, batch.frames.size() * kFrameBytes);
}

BENCHMARK(BM_OrderedWriter)->ArgName("frames")->Arg(1)->Arg(8)->Arg(9);
BENCHMARK(BM_OrderedWriterBase64)->ArgName("frames")->Arg(1)->Arg(8)->Arg(9);
BENCHMARK(BM_NlohmannOrderedJson)->ArgName("frames")->Arg(1)->Arg(8)->Arg(9);

}  // namespace

BENCHMARK_MAIN();
