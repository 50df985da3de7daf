// The host as a process under SIGINT and SIGTERM, and its command line.

#include <nuvex/test_support/loopback_peers.hpp>
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvex::headless {
namespace {

using test_support::port_of;
using test_support::TcpPeer;
using json = nlohmann::json;
using testing::base_environment;
using testing::ChildOptions;
using testing::ChildProcess;

ChildOptions host_options(std::vector<std::string> arguments = {}) {
  auto environment = base_environment();
  environment.push_back("NUVEX_LOG=nuvex=warn");
  return ChildOptions{NUVEX_HEADLESS_EXECUTABLE, environment, {}, std::move(arguments)};
}

// The next output line that is the answer to `id` (events and other answers are skipped).
json answer(ChildProcess& host, int id) {
  while (auto line = host.read_line()) {
    const json parsed = json::parse(*line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) return parsed;
  }
  ADD_FAILURE() << "no answer " << id;
  return json();
}

// A TCP listener on loopback that never accepts: connections wait in its backlog unanswered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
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
      ASSERT_TRUE(line) << "no debug:peer for the client";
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

// While the orderly end waits for a call (an update check against a server that never
// answers), a second signal ends the host at once, killed by that signal.
TEST(HeadlessSignals, ASecondSignalEndsTheHostAtOnce) {
  SilentServer server;
  ChildProcess host(host_options());
  host.write_line(
      R"({"id": 1, "cmd": "compute_checksum", "args": {"bytes": [1], "kind": "sum8"}})");
  EXPECT_EQ(answer(host, 1)["ok"], json::parse("[1, 1]"));
  host.write_line(json{{"id", 2},
                       {"cmd", "update_check"},
                       {"args",
                        {{"base", fmt::format("http://127.0.0.1:{}", server.port())},
                         {"product", "nuvex-debug"},
                         {"channel", "stable"},
                         {"current", "0.1.9"}}}}
                      .dump());
  // The check is under way once a later inline call has been answered.
  host.write_line(R"({"id": 3, "cmd": "update_platform", "args": {}})");
  EXPECT_EQ(answer(host, 3)["ok"], "linux");
  // Two different signals, so the second cannot merge with a first still pending.
  host.signal(SIGTERM);
  host.signal(SIGINT);
  const int status = host.wait();
  EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << status;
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
