// Records/s and MB/s of the pcap writer for 100 000 records of 64 B and of 8 KiB, and of
// libpcap's dump writer on the same records, with the ratio ours/libpcap at the end.
//
// Files go to $NUVEX_BENCH_DIR, else /dev/shm when it exists (so the disk is not measured),
// else the temporary folder. Wall-clock time: our writer works on a thread of its own.

#include <nuvex/capture/pcap_writer.hpp>

#include <benchmark/benchmark.h>
#include <pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using nuvex::capture::CapturePayload;
using nuvex::capture::CaptureRecord;
using nuvex::capture::PcapOptions;
using nuvex::capture::PcapWriter;

constexpr std::size_t kRecords = 100'000;

std::filesystem::path bench_path(const char* name) {
  if (const char* dir = std::getenv("NUVEX_BENCH_DIR")) {
    return std::filesystem::path(dir) / name;
  }
  if (std::filesystem::is_directory("/dev/shm")) {
    return std::filesystem::path("/dev/shm") / name;
  }
  return std::filesystem::temp_directory_path() / name;
}

// The same records for both writers, time stamps a millisecond apart. Like the records of an
// export, each has a payload of its own (a pool of distinct payloads for the large size, to
// keep memory small); records sharing one payload would only measure its reference count.
std::vector<CaptureRecord> make_records(std::size_t payload_size) {
  const std::size_t distinct = payload_size <= 64 ? kRecords : 1024;
  std::vector<CapturePayload> payloads;
  std::vector<std::uint8_t> bytes(payload_size);
  for (std::size_t p = 0; p < distinct; ++p) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(i * 31 + p);
    }
    payloads.push_back(CapturePayload::copy_of(bytes));
  }
  std::vector<CaptureRecord> records(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    records[i].conversation = "127.0.0.1:40000";
    records[i].timestamp = {static_cast<std::int64_t>(1'700'000'000 + i / 1000),
                            static_cast<std::uint32_t>(i % 1000) * 1'000'000U};
    records[i].payload = payloads[i % distinct];
    records[i].protocol = "debug-raw";
  }
  return records;
}

void set_figures(benchmark::State& state, std::size_t payload_size) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(kRecords));
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(kRecords * (16 + payload_size)));
}

void BM_NuvexPcapWriter(benchmark::State& state) {
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  const std::vector<CaptureRecord> records = make_records(payload_size);
  const std::filesystem::path path = bench_path("nuvex-bench-ours.pcap");
  std::vector<CaptureRecord> batch;
  for (auto _ : state) {
    // The export hands over records it just built: fresh copies, made (and the last ones
    // freed) outside the timing.
    state.PauseTiming();
    batch = records;
    state.ResumeTiming();
    auto writer = PcapWriter::create(path, PcapOptions{});
    if (!writer) {
      state.SkipWithError("create failed");
      break;
    }
    for (CaptureRecord& record : batch) {
      (*writer)->write_record_blocking(std::move(record));
    }
    if (!(*writer)->close()) {
      state.SkipWithError("close reported an I/O error");
      break;
    }
  }
  set_figures(state, payload_size);
  std::filesystem::remove(path);
}

void BM_LibpcapDump(benchmark::State& state) {
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  const std::vector<CaptureRecord> records = make_records(payload_size);
  const std::filesystem::path path = bench_path("nuvex-bench-libpcap.pcap");
  pcap_t* dead = pcap_open_dead(147, 65535);
  for (auto _ : state) {
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
      state.SkipWithError("pcap_dump_open failed");
      break;
    }
    for (const CaptureRecord& record : records) {
      pcap_pkthdr header{};
      header.ts.tv_sec = static_cast<time_t>(record.timestamp.seconds);
      header.ts.tv_usec = static_cast<suseconds_t>(record.timestamp.nanos / 1000);
      header.len = static_cast<bpf_u_int32>(record.payload.size());
      header.caplen = header.len < 65535 ? header.len : 65535;
      pcap_dump(reinterpret_cast<u_char*>(dumper), &header, record.payload.bytes().data());
    }
    pcap_dump_close(dumper);
  }
  pcap_close(dead);
  set_figures(state, payload_size);
  std::filesystem::remove(path);
}

BENCHMARK(BM_NuvexPcapWriter)->Arg(64)->Arg(8192)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpcapDump)->Arg(64)->Arg(8192)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps records/s of every benchmark (the median when repeated) to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("items_per_second");
      const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
      if (usable && rate != run.counters.end()) {
        rates_[run.run_name.str()] = rate->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    for (const char* size : {"64", "8192"}) {
      const auto ours = rates_.find(std::string("BM_NuvexPcapWriter/") + size + "/real_time");
      const auto theirs = rates_.find(std::string("BM_LibpcapDump/") + size + "/real_time");
      if (ours != rates_.end() && theirs != rates_.end()) {
        std::printf("ratio ours/libpcap, %5s B records: %.2f (%.0f vs %.0f records/s)\n", size,
                    ours->second / theirs->second, ours->second, theirs->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
