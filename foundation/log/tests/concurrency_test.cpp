#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nuvex/log/log.hpp>
#include <nuvex/test_support/temp_dir.hpp>

namespace nuvex::log {
namespace {

namespace fs = std::filesystem;

TEST(ConcurrentWriters, LinesNeverInterleave) {
  const test_support::TempDir dir("nuvex-log-lines");
  const fs::path path = dir / "lines.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  install(Subscriber{*Filter::parse("nuvex=trace"), std::make_shared<FileSink>(fd), {}});

  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const std::string payload(300, 'p');  // long lines make a torn write likely if there were one
  std::vector<std::thread> threads;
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
    EXPECT_EQ(std::stoi(match[2]), next[t]++) << "thread " << t;  // each thread's lines in order
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(ConcurrentWriters, FilterChangesWhileLogging) {
  auto sink = std::make_shared<MemorySink>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        NUVEX_DEBUG("nuvex_transport::serial", "setting RTS pin", flag("level", true));
        emit(Level::warn, "Gtk", "theme");
      }
    });
  }
  const char* filters[] = {"nuvex=info", "nuvex=debug", "", "Gtk=warn", "debug"};
  for (int round = 0; round < 400; ++round) {
    install(Subscriber{*Filter::parse(filters[round % 5]), sink, {}});
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  uninstall();

  for (const std::string& line : sink->lines()) {
    const bool known =
        line.ends_with(" DEBUG nuvex_transport::serial: setting RTS pin level=true\n") ||
        line.ends_with("  WARN Gtk: theme\n");
    EXPECT_TRUE(known) << line;
  }
}

}  // namespace
}  // namespace nuvex::log
