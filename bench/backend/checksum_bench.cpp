// Checksum speed in MB/s at 64 KiB and 16 MiB: the table CRC and the wide-word sum and xor,
// against the bit-by-bit and byte-by-byte definitions.

#include <nuvex/backend/checksum.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The fixed seed 11 gives every benchmark the same bytes for a given size.
std::vector<std::uint8_t> make_data(std::size_t size) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

// CRC-16 one bit at a time with start value 0xFFFF and reflected polynomial 0xA001, the reference
// that the table-driven crc16_modbus is compared against.
std::uint16_t crc_bitwise(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

// The 8-bit sum wraps modulo 256, so 200 + 100 gives 44.
std::uint8_t sum_bytewise(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t total = 0;
  for (const std::uint8_t b : bytes) {
    total = static_cast<std::uint8_t>(total + b);
    benchmark::ClobberMemory();  // keep it one byte at a time, as the definition reads
  }
  return total;
}

// ClobberMemory in the loop again keeps the work to one byte per step.
std::uint8_t xor_bytewise(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t total = 0;
  for (const std::uint8_t b : bytes) {
    total ^= b;
    benchmark::ClobberMemory();
  }
  return total;
}

template <class Fn>
void run(benchmark::State& state, Fn fn) {
  // The data is built once, outside the timed loop, and DoNotOptimize keeps each result so the
  // call is not dropped.
  const auto data = make_data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fn(data));
  // Bytes per iteration times iterations lets the library report throughput; 1000 iterations at 64
  // KiB count as 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc16Table(benchmark::State& s) {
  run(s, [](const auto& d) { return nuvex::backend::crc16_modbus(d); });
}
void BM_Crc16Bitwise(benchmark::State& s) { run(s, crc_bitwise); }
void BM_Sum8Wide(benchmark::State& s) {
  run(s, [](const auto& d) { return nuvex::backend::sum8(d); });
}
void BM_Sum8Bytewise(benchmark::State& s) { run(s, sum_bytewise); }
void BM_Xor8Wide(benchmark::State& s) {
  run(s, [](const auto& d) { return nuvex::backend::xor8(d); });
}
void BM_Xor8Bytewise(benchmark::State& s) { run(s, xor_bytewise); }

// Both sizes reach run through state.range(0).
constexpr int kSmall = 64 * 1024;
constexpr int kLarge = 16 * 1024 * 1024;
BENCHMARK(BM_Crc16Table)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Crc16Bitwise)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Sum8Wide)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Sum8Bytewise)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Xor8Wide)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Xor8Bytewise)->Arg(kSmall)->Arg(kLarge);

}  // namespace

BENCHMARK_MAIN();
