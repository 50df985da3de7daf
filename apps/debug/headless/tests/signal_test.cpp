// The host as a process under SIGINT and SIGTERM, and its command line.

#include <nuvex/test_support/assert_has_value.hpp>
#include <nuvex/test_support/child_process.hpp>
#include <nuvex/test_support/loopback_peers.hpp>
#include <nuvex/test_support/temp_dir.hpp>
#include <nuvex/update/testing/test_server.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvex::headless {
namespace {

using test_support::port_of;
using test_support::TcpPeer;
using json = nlohmann::json;
using test_support::base_environment;
using test_support::ChildOptions;
using test_support::ChildProcess;

ChildOptions host_options(std::vector<std::string> arguments = {}) {
  auto environment = base_environment();
  environment.emplace_back("NUVEX_LOG=nuvex=warn");
  return ChildOptions{.executable = NUVEX_HEADLESS_EXECUTABLE,
                      .environment = environment,
                      .arguments = std::move(arguments)};
}

// The next output line that is the answer to `id` (events and other answers are skipped).
json answer(ChildProcess& host, int id) {
  while (auto line = host.read_line()) {
    const json parsed = json::parse(*line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) return parsed;
  }
  ADD_FAILURE() << "no answer " << id;
  return {};
}

// A TCP listener on loopback that never accepts and whose queue is full: one connection of
// its own fills it (a backlog of 0 holds one), so a further connect waits, unanswered.
class FullServer {
 public:
  FullServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~FullServer() {
    ::close(filler_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// A signal ends the session as the end of input does: the TCP server channel is closed (its
// client sees the end of the stream) and the host exits 0, with its input still open.
TEST(HeadlessSignals, AStopSignalClosesEveryChannelAndExitsZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    ChildProcess host(host_options());
    host.write_line(
        R"({"id": 1, "cmd": "open_channel", "args": {"channelId": 1, "kind": "tcp-server", "uri": "tcp://127.0.0.1:0"}})");
    EXPECT_EQ(answer(host, 1)["ok"], json()) << signo;
    host.write_line(R"({"id": 2, "cmd": "channel_local_addr", "args": {"channelId": 1}})");
    TcpPeer client(port_of(answer(host, 2)["ok"].get<std::string>()));
    bool joined = false;
    while (!joined) {
      auto line = host.read_line();
      ASSERT_HAS_VALUE(line) << "no debug:peer for the client";
      const json parsed = json::parse(*line, nullptr, false);
      joined = parsed.value("event", "") == "debug:peer" && parsed["payload"]["action"] == "joined";
    }

    host.signal(signo);
    bool closed = false;
    while (auto line = host.read_line()) {
      const json parsed = json::parse(*line, nullptr, false);
      closed =
          closed ||
          parsed ==
              json::parse(
                  R"({"event": "debug:state", "payload": {"channelId": 1, "state": "closed"}})");
    }
    EXPECT_TRUE(closed) << signo;
    EXPECT_TRUE(client.receive(1).empty()) << signo;
    EXPECT_EQ(host.wait(), 0) << signo;
  }
}

// While the orderly end waits for a call (opening a TCP channel whose connect is never
// answered), a second signal ends the host at once, killed by that signal.
TEST(HeadlessSignals, ASecondSignalEndsTheHostAtOnce) {
  FullServer server;
  ChildProcess host(host_options());
  host.write_line(
      R"({"id": 1, "cmd": "compute_checksum", "args": {"bytes": [1], "kind": "sum8"}})");
  EXPECT_EQ(answer(host, 1)["ok"], json::parse("[1, 1]"));
  host.write_line(
      json{{"id", 2},
           {"cmd", "open_channel"},
           {"args",
            {{"channelId", 1},
             {"kind", "tcp-client"},
             {"uri", fmt::format("tcp://127.0.0.1:{}?connect_timeout=600000", server.port())}}}}
          .dump());
  // The call is under way once a later inline call has been answered.
  host.write_line(R"({"id": 3, "cmd": "update_platform", "args": {}})");
  EXPECT_EQ(answer(host, 3)["ok"], "linux");
  // Two different signals, so the second cannot merge with a first still pending.
  host.signal(SIGTERM);
  host.signal(SIGINT);
  const int status = host.wait();
  EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << status;
}

// A stop ends the host although nobody reads its output: the answers that cannot be written
// (each larger than the whole pipe) are dropped instead of holding the host for ever.
TEST(HeadlessSignals, AStopEndsTheHostWhileNobodyReadsItsOutput) {
  test_support::TempDir dir;
  const auto big = dir / "big.txt";
  test_support::write_file(big, std::string(std::size_t{4} * 1024 * 1024, 'x'));
  ChildProcess host(host_options());
  for (int id = 1; id <= 3; ++id) {
    host.write_line(
        json{{"id", id}, {"cmd", "read_text_file"}, {"args", {{"path", big.string()}}}}.dump());
  }
  // The answers are on their way; the pipe fills up and stays full.
  ASSERT_TRUE(test_support::wait_until([&] { return host.unread_output() > 0; }));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

// A download under way does not hold the end of the session, whatever its server does (silent
// mid-body, its read time-out a minute away; or sending a byte now and then, which no time-out
// ends), whether a signal or the end of input ends it: the host answers the call, exits 0, and
// the partial file it leaves is resumed by the next host.
TEST(HeadlessSignals, ADownloadUnderWayEndsWithTheSession) {
  using test_support::TestConnection;
  using test_support::TestRequest;
  using test_support::TestServer;
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 509);
  const auto servers = test_support::unfinished_downloads(content, 2000, test_support::patience);
  const std::vector<std::string> endings = {"SIGTERM", "end of input"};
  for (const auto& [server_kind, handler] : servers) {
    for (const std::string& ending : endings) {
      const std::string name = fmt::format("{}, {}", server_kind, ending);
      test_support::TempDir cache;
      ChildOptions options = host_options();
      options.environment.push_back("XDG_CACHE_HOME=" + cache.path().string());
      const auto download = [&](const std::string& url) {
        return json{
            {"id", 1},
            {"cmd", "update_download"},
            {"args",
             {{"url", url}, {"sha256", test_support::sha256_hex(content)}, {"filename", "r.bin"}}}}
            .dump();
      };
      TestServer server(handler);
      {
        ChildProcess host(options);
        host.write_line(download(server.url("/r.bin")));
        bool under_way = false;
        while (!under_way) {
          auto line = host.read_line();
          ASSERT_HAS_VALUE(line) << name << ": no progress";
          under_way = json::parse(*line, nullptr, false).value("event", "") == "update:progress";
        }
        if (ending == "SIGTERM") {
          host.signal(SIGTERM);
        } else {
          host.close_input();
        }
        EXPECT_EQ(answer(host, 1)["err"], "下载中断: transfer cancelled") << name;
        while (host.read_line()) {
        }
        EXPECT_EQ(host.wait(), 0) << name;
      }
      const auto part = cache / "io.nuvex.debug/nuvex-updates/r.part";
      const std::string kept = test_support::read_file(part);
      ASSERT_GE(kept.size(), 2000U) << name;
      EXPECT_EQ(kept, content.substr(0, kept.size())) << name;

      TestServer full([&content](const TestRequest& request, TestConnection& connection) {
        test_support::serve_content(request, connection, content);
      });
      ChildProcess next(options);
      next.write_line(download(full.url("/r.bin")));
      EXPECT_EQ(answer(next, 1)["ok"], (cache / "io.nuvex.debug/nuvex-updates/r.bin").string())
          << name;
      ASSERT_EQ(full.requests().size(), 1U) << name;
      EXPECT_EQ(full.requests()[0].range_start(), kept.size()) << name;
    }
  }
}

TEST(HeadlessCommandLine, HelpAndVersionAnswerOnStandardOutputAndExitZero) {
  struct Case {
    std::string argument;
    std::string first_line;
  };
  for (const Case& c : {Case{"--help", "Usage: nuvex-debug-headless [--help | --version]"},
                        Case{"--version", "nuvex-debug-headless 0.1.9"}}) {
    ChildProcess host(host_options({c.argument}));  // input left open: it must not be read
    EXPECT_EQ(host.read_line().value_or("(nothing)"), c.first_line) << c.argument;
    while (host.read_line()) {
    }
    EXPECT_EQ(host.wait(), 0) << c.argument;
  }
}

}  // namespace
}  // namespace nuvex::headless
