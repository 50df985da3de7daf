// The headless host as a process, given paths that are no plain files: every
// such call is answered at once, nothing is read or written through a cut-short
// path, and the host still ends at the end of its input.

#include <nuvex/test_support/child_process.hpp>
#include <nuvex/test_support/loopback_peers.hpp>
#include <nuvex/test_support/temp_dir.hpp>
#include <nuvex/test_support/waits.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nuvex::headless {
namespace {

using json = nlohmann::json;
using test_support::base_environment;
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::read_file;
using test_support::TempDir;

// True once a thread of process `pid` waits in a read of the file at `path`
// (seen in /proc).
bool waits_reading(pid_t pid, const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code error;
  std::optional<unsigned long> fd;
  for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
    if (fs::read_symlink(entry.path(), error) == path)
      fd = std::stoul(entry.path().filename().string());
  }
  if (!fd) return false;
  for (const auto& task : fs::directory_iterator(proc / "task", error)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string first_argument;
    in >> number >> first_argument;
    if (number == SYS_read && !first_argument.empty() &&
        std::stoul(first_argument, nullptr, 16) == *fd)
      return true;
  }
  return false;
}

class Host {
 public:
  Host() : child_(ChildOptions{.executable = NUVEX_HEADLESS_EXECUTABLE, .environment = quiet()}) {}

  void call(int id, const std::string& cmd, const json& args) {
    child_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }
  // The answer with this id (null when the output ends first).
  json answer(int id) {
    while (!answers_.contains(id) && read_one()) {
    }
    return answers_.contains(id) ? answers_.at(id) : json();
  }
  // Every answer until the host's output ends, by id; the host's exit status.
  std::map<int, json> answers_until_exit(int& status) {
    while (read_one()) {
    }
    status = child_.wait();
    return answers_;
  }
  void end_input() { child_.close_input(); }
  pid_t pid() const { return child_.pid(); }

 private:
  static std::vector<std::string> quiet() {
    auto environment = base_environment();
    environment.emplace_back("NUVEX_LOG=nuvex=warn");
    return environment;
  }
  bool read_one() {
    auto line = child_.read_line();
    if (!line) return false;
    const json parsed = json::parse(*line, nullptr, false);
    if (parsed.contains("id") && parsed["id"].is_number())
      answers_[parsed["id"].get<int>()] = parsed;
    return true;
  }

  ChildProcess child_;
  std::map<int, json> answers_;
};

// More FIFO reads than the blocking pool has threads: none of them may hold
// one, so the read of a plain file behind them is answered too and the host
// ends once its input does.
TEST(HeadlessOddPaths, FifoWithoutWriterIsAnsweredAtOnceAndTheHostEndsAtEndOfInput) {
  TempDir dir("nuvex-odd");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir / "plain.json") << "plain";

  Host host;
  constexpr int kFifoReads = 32;
  for (int id = 1; id <= kFifoReads; ++id) host.call(id, "read_text_file", {{"path", fifo}});
  host.call(100, "read_text_file", {{"path", "/dev/zero"}});
  host.call(101, "read_text_file", {{"path", (dir / "plain.json").string()}});
  host.end_input();

  int status = -1;
  const std::map<int, json> answers = host.answers_until_exit(status);
  EXPECT_EQ(status, 0);
  for (int id = 1; id <= kFifoReads; ++id) {
    ASSERT_TRUE(answers.contains(id)) << id;
    EXPECT_EQ(answers.at(id).value("err", ""),
              "failed to read " + fifo + ": not a regular file (FIFO)");
  }
  ASSERT_TRUE(answers.contains(100));
  EXPECT_EQ(answers.at(100).value("err", ""),
            "failed to read /dev/zero: not a regular file (character device)");
  ASSERT_TRUE(answers.contains(101));
  EXPECT_EQ(answers.at(101)["ok"], "plain");
}

// A file send from a FIFO whose writer never writes keeps a blocking read
// waiting for ever; the host still ends at the end of its input, leaving that
// read behind.
TEST(HeadlessOddPaths, TheHostEndsWhileAFileSendWaitsOnAFifoThatGetsNoData) {
  TempDir dir("nuvex-odd");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that stays silent
  ASSERT_GE(writer, 0);
  test_support::UdpPeer peer;

  Host host;
  host.call(1, "open_channel", {{"channelId", 1}, {"kind", "udp"}, {"uri", "udp://127.0.0.1:0"}});
  ASSERT_TRUE(host.answer(1).contains("ok")) << host.answer(1).dump();
  host.call(2, "send_file",
            {{"channelId", 1},
             {"path", fifo},
             {"chunkSize", 2 * 1024 * 1024},  // so one read a job, each chunk sent at once
             {"intervalMs", 0},
             {"target", "127.0.0.1:" + std::to_string(peer.port())}});
  ASSERT_TRUE(host.answer(2).contains("ok")) << host.answer(2).dump();
  // One chunk goes through; the read after it waits for data that never comes.
  const std::string chunk(16, 'x');
  ASSERT_EQ(::write(writer, chunk.data(), chunk.size()), 16);
  EXPECT_EQ(peer.receive().size(), 16U);
  ASSERT_TRUE(test_support::wait_until([&] { return waits_reading(host.pid(), fifo); }));
  host.end_input();

  int status = -1;
  host.answers_until_exit(status);  // the child's patience bounds a hang
  EXPECT_EQ(status, 0);
  ::close(writer);
}

// A NUL byte would cut the path short for the system, so every command taking a
// path refuses it; the file the cut path names is neither read nor replaced nor
// created.
TEST(HeadlessOddPaths, EveryCommandTakingAPathRefusesANulByte) {
  TempDir dir("nuvex-odd");
  const std::string plain = dir / "plain.json";
  std::ofstream(plain) << "plain";
  const std::string cut = std::string(1, '\0') + ".json";
  test_support::UdpPeer peer;

  struct Case {
    std::string cmd;
    json args;
    std::string expected;
  };
  const std::string pcap = dir / "out.pcap";
  const std::vector<Case> cases = {
      {"read_text_file",
       {{"path", plain + cut}},
       "failed to read " + plain + cut + ": path contains a NUL byte"},
      {"write_text_file",
       {{"path", plain + cut}, {"content", "new"}},
       "failed to write " + plain + cut + ": path contains a NUL byte"},
      {"export_pcap",
       {{"path", pcap + cut}, {"records", json::array()}},
       "invalid request: create pcap '" + pcap + cut + "' failed: path contains a NUL byte"},
      {"send_file",
       {{"channelId", 1},
        {"path", plain + cut},
        {"chunkSize", 16},
        {"intervalMs", 0},
        {"target", "127.0.0.1:" + std::to_string(peer.port())}},
       "invalid request: read file '" + plain + cut + "' failed: path contains a NUL byte"},
      {"update_reveal", {{"path", plain + cut}}, "打开目录失败: 路径含有 NUL 字节: " + plain + cut},
      {"open_channel",
       {{"channelId", 2}, {"kind", "serial"}, {"uri", "serial:///dev/null" + cut}},
       "serial port open failed: open /dev/null" + cut + " failed: path contains a NUL byte"},
  };

  Host host;
  host.call(1000, "open_channel",
            {{"channelId", 1}, {"kind", "udp"}, {"uri", "udp://127.0.0.1:0"}});
  ASSERT_TRUE(host.answer(1000).contains("ok")) << host.answer(1000).dump();
  for (std::size_t i = 0; i < cases.size(); ++i)
    host.call(static_cast<int>(i), cases[i].cmd, cases[i].args);
  host.end_input();

  int status = -1;
  const std::map<int, json> answers = host.answers_until_exit(status);
  EXPECT_EQ(status, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int id = static_cast<int>(i);
    ASSERT_TRUE(answers.contains(id)) << cases[i].cmd;
    EXPECT_EQ(answers.at(id).value("err", ""), cases[i].expected) << cases[i].cmd;
  }
  EXPECT_EQ(read_file(plain), "plain");
  EXPECT_FALSE(std::filesystem::exists(pcap));
}

}  // namespace
}  // namespace nuvex::headless
