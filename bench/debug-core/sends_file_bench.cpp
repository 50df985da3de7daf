// File send throughput: a file sent through a TCP client channel (chunk 64 KiB, no pause) to a
// loopback sink, against socat copying the same file to the same kind of sink, with its default
// block size and with 64 KiB blocks. Times run from the start to the sink's last byte; the file
// is read once beforehand so that every run finds it in the page cache. Prints MB/s and ratios.
//
//   nuvex_bench_sends_file [MiB, default 256] [runs, default 3] [chunk bytes, default 65536]

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include <nuvex/test_support/child_process.hpp>

#include "sends_bench_support.hpp"

namespace {

using nuvex::bench::Clock;

// Counts what the sink reads and lets main wait for a total.
class Counter {
 public:
  void add(std::size_t count) {
    const std::lock_guard lock(mutex_);
    total_ += count;
    if (total_ >= target_) reached_.notify_all();
  }
  void expect(std::size_t target) {
    const std::lock_guard lock(mutex_);
    total_ = 0;
    target_ = target;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [&] { return total_ >= target_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::size_t total_ = 0;
  std::size_t target_ = SIZE_MAX;
};

std::string make_file(std::size_t size) {
  char path[] = "/tmp/nuvex_bench_file_send_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) nuvex::bench::die("mkstemp");
  std::vector<char> block(std::size_t{1024} * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  for (std::size_t written = 0; written < size; written += block.size()) {
    if (::write(fd, block.data(), std::min(block.size(), size - written)) < 0)
      nuvex::bench::die("write");
  }
  // Read it back once: every run then finds it in the page cache.
  ::lseek(fd, 0, SEEK_SET);
  while (::read(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  return path;
}

double engine_seconds(nuvex::runtime::Runtime& runtime, Counter& counter, const std::string& uri,
                      const std::string& path, std::size_t size, std::uint64_t chunk) {
  auto manager =
      nuvex::debug_core::ChannelManager::create(runtime, nuvex::debug_core::EventQueues::create());
  auto progress = manager->subscribe_progress();
  counter.expect(size);
  if (!nuvex::test_support::run(runtime.executor(),
                                manager->open(1, nuvex::core::ChannelKind::TcpClient, uri))) {
    nuvex::bench::die("open");
  }
  const auto start = Clock::now();
  if (!nuvex::test_support::run(runtime.executor(),
                                manager->start_file_send(1, path, chunk, 0, std::nullopt))) {
    nuvex::bench::die("start_file_send");
  }
  counter.wait();
  const auto end = Clock::now();
  for (;;) {  // the last event says how it ended
    auto event = nuvex::test_support::run(runtime.executor(), progress.recv());
    if (!event) continue;  // lagged: the progress queue is not read while sending
    if ((*event)->status != nuvex::debug_core::ProgressStatus::Running) {
      if ((*event)->status != nuvex::debug_core::ProgressStatus::Done)
        nuvex::bench::die("file send failed");
      break;
    }
  }
  (void)nuvex::test_support::run(runtime.executor(), manager->close(1));
  return std::chrono::duration<double>(end - start).count();
}

double socat_seconds(Counter& counter, std::uint16_t port, const std::string& path,
                     std::size_t size, const char* block) {
  counter.expect(size);
  const std::string source = "OPEN:" + path + ",rdonly";
  const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"-u"};
  if (block) args.insert(args.end(), {"-b", block});
  args.insert(args.end(), {source, target});
  const auto start = Clock::now();
  // Throws, which ends the benchmark, when socat cannot be started.
  nuvex::test_support::ChildProcess socat({.executable = "/usr/bin/socat",
                                           .environment = nuvex::test_support::base_environment(),
                                           .arguments = std::move(args),
                                           .pipe_input = false});
  counter.wait();
  const auto end = Clock::now();
  socat.wait();
  return std::chrono::duration<double>(end - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t chunk =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::uint64_t{64} * 1024;
  const std::size_t size = mib * 1024 * 1024;
  const std::string path = make_file(size);

  Counter counter;
  nuvex::bench::TcpSink sink([&](std::size_t count, Clock::time_point) { counter.add(count); });
  nuvex::runtime::Runtime runtime;

  std::vector<double> engine, socat_default, socat_64k;
  for (int run = 0; run < runs; ++run) {
    engine.push_back(engine_seconds(runtime, counter, sink.uri(), path, size, chunk));
    socat_default.push_back(socat_seconds(counter, sink.port(), path, size, nullptr));
    socat_64k.push_back(socat_seconds(counter, sink.port(), path, size, "65536"));
  }
  ::unlink(path.c_str());

  const double megabytes = static_cast<double>(size) / 1e6;
  const double engine_rate = megabytes / median(engine);
  const double socat_rate = megabytes / median(socat_default);
  const double socat_64k_rate = megabytes / median(socat_64k);
  fmt::print(
      "file send {} MiB, chunk {} B, median of {}: engine {:.0f} MB/s; socat {:.0f} MB/s "
      "(ratio {:.2f}); socat -b 65536 {:.0f} MB/s (ratio {:.2f})\n",
      mib, chunk, runs, engine_rate, socat_rate, engine_rate / socat_rate, socat_64k_rate,
      engine_rate / socat_64k_rate);
  return 0;
}
