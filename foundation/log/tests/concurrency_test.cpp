/*
 * Stresses the subscriber from several threads at once. Eight threads each log 2000 long lines
 * through a FileSink, and every line read back must match the full line shape, with each thread's
 * sequence numbers in order and none missing. Four threads log while the main thread reinstalls
 * five filters 400 times, and every captured line must be one of the two messages the threads
 * write.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nuvex/log/log.hpp>
#include <nuvex/test_support/assert_has_value.hpp>
#include <nuvex/test_support/temp_dir.hpp>

namespace nuvex::log {
namespace {

namespace fs = std::filesystem;

TEST(ConcurrentWriters, LinesNeverInterleave) {
  const test_support::TempDir dir("nuvex-log-lines");
  const fs::path path = dir / "lines.log";
  // O_APPEND makes each write land at the current end of the file, whichever thread issues it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto filter = Filter::parse("nuvex=trace");
  ASSERT_HAS_VALUE(filter);
  // A FileSink built from the bare descriptor has no rotation, so the file grows without being
  // moved aside.
  install(Subscriber{std::move(*filter), std::make_shared<FileSink>(fd), {}});

  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const std::string payload(300, 'p');  // long lines make a torn write likely if there were one
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        NUVEX_INFO("nuvex_debug_app", "line", num("thread", t), num("seq", i),
                   text("payload", payload));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  uninstall();

  // The two spaces before INFO come from its padded five-character label; p{300} checks that the
  // payload arrived whole.
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO nuvex_debug_app: line )"
                         R"(thread=(\d+) seq=(\d+) payload="p{300}")");
  std::vector<int> next(kThreads, 0);
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << "torn line " << count << ": " << line;
    const int t = std::stoi(match[1]);
    ASSERT_LT(t, kThreads);
    // A line from one thread appearing before an earlier line from the same thread would fail
    // here.
    EXPECT_EQ(std::stoi(match[2]), next[t]++) << "thread " << t;  // each thread's lines in order
  }
  // The count catches lost lines, which the shape check alone would miss.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(ConcurrentWriters, FilterChangesWhileLogging) {
  // Parsed before the threads start, so that a filter that does not parse ends the test with no
  // thread left to join.
  const char* texts[] = {"nuvex=info", "nuvex=debug", "", "Gtk=warn", "debug"};
  std::vector<Filter> filters;
  filters.reserve(std::size(texts));
  for (const char* text : texts) {
    auto filter = Filter::parse(text);
    ASSERT_HAS_VALUE(filter) << text;
    filters.push_back(std::move(*filter));
  }

  auto sink = std::make_shared<MemorySink>();
  std::atomic<bool> stop{false};
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each loop rereads stop, so the threads keep logging for as long as the reinstall loop
      // runs.
      while (!stop.load()) {
        NUVEX_DEBUG("nuvex_transport::serial", "setting RTS pin", flag("level", true));
        emit(Level::warn, "Gtk", "theme");
      }
    });
  }
  for (std::size_t round = 0; round < 400; ++round) {
    // round % 5 cycles through every filter, including the empty one that lets nothing pass, so
    // the logging threads see each change.
    install(Subscriber{filters[round % filters.size()], sink, {}});
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  uninstall();

  // Any number of lines may be captured; the check is only that none is garbled or comes from a
  // message no thread wrote.
  for (const std::string& line : sink->lines()) {
    const bool known =
        line.ends_with(" DEBUG nuvex_transport::serial: setting RTS pin level=true\n") ||
        line.ends_with("  WARN Gtk: theme\n");
    EXPECT_TRUE(known) << line;
  }
}

}  // namespace
}  // namespace nuvex::log
