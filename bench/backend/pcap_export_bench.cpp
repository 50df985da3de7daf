// Pcap export through the command, as the page calls it: 5000 records of 1 KiB and of 8 KiB
// given as JSON arguments. "Reading" is the arguments' text to the list of records; "Command"
// is the whole call from the text to the answer (reading, writing, closing); records/s. The
// file goes to $NUVEX_BENCH_DIR, else /dev/shm when it exists (so the disk is not measured),
// else the temporary folder.

#include <nuvex/backend/backend.hpp>
#include <nuvex/backend/pcap_export.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kRecords = 5000;

std::filesystem::path bench_path() {
  if (const char* dir = std::getenv("NUVEX_BENCH_DIR"))
    return std::filesystem::path(dir) / "export.pcap";
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm/nuvex-bench-export.pcap";
  return std::filesystem::temp_directory_path() / "nuvex-bench-export.pcap";
}

// The arguments as the page sends them: objects with every key, the peer filled in.
std::string export_args(const std::filesystem::path& path, int record_bytes) {
  std::string bytes;
  for (int i = 0; i < record_bytes; ++i)
    bytes += fmt::format("{}{}", i == 0 ? "" : ",", (i * 37) % 256);
  std::string records;
  for (int i = 0; i < kRecords; ++i) {
    records += fmt::format(R"({}{{"atMs":{},"dir":"{}","peer":"10.0.0.{}:502","bytes":[{}]}})",
                           i == 0 ? "" : ",", 1'700'000'000'000 + i, i % 2 == 0 ? "send" : "recv",
                           i % 250, bytes);
  }
  return fmt::format(R"({{"path":"{}","records":[{}]}})", path.string(), records);
}

void report(benchmark::State& state, const std::string& args) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
  state.counters["args_MB"] = static_cast<double>(args.size()) / 1e6;
}

void BM_ExportPcapReading(benchmark::State& state) {
  const std::string args = export_args(bench_path(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto read = nuvex::backend::read_pcap_export_args(args);
    if (!read || read->records.size() != kRecords) {
      state.SkipWithError("reading failed");
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  report(state, args);
}

void BM_ExportPcapCommand(benchmark::State& state) {
  nuvex::backend::Backend backend(std::nullopt, nuvex::backend::BackendOptions{2, 2, {}});
  const auto path = bench_path();
  const std::string args = export_args(path, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bool ok = false;
    nuvex::backend::Responder reply("export_pcap",
                                    [&](const nuvex::backend::Answer& a) { ok = a.ok; });
    backend.dispatch_command("export_pcap", args, reply);  // inline: answered before it returns
    if (!ok) {
      state.SkipWithError("export failed");
      break;
    }
  }
  report(state, args);
  std::filesystem::remove(path);
}

BENCHMARK(BM_ExportPcapReading)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportPcapCommand)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
