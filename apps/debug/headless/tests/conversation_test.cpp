// The headless host as a process: a scripted conversation over a UDP and a TCP channel.

#include <nuvex/test_support/child_process.hpp>
#include <nuvex/test_support/loopback_peers.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

namespace nuvex::headless {
namespace {

using test_support::port_of;
using test_support::TcpPeer;
using test_support::UdpPeer;
using json = nlohmann::json;
using test_support::base_environment;
using test_support::ChildOptions;
using test_support::ChildProcess;

// Reads the host's output; every line must be one whole JSON object.
class Conversation {
 public:
  // Each Conversation starts its own host process and ends with it, so every test speaks to a
  // fresh host whose output is never shared.
  Conversation()
      : child_(ChildOptions{.executable = NUVEX_HEADLESS_EXECUTABLE,
                            .environment = with_quiet_log()}) {}

  void send(const std::string& line) { child_.write_line(line); }

  // The first unclaimed output line that matches, reading more as needed.
  json expect(const std::function<bool(const json&)>& match, const std::string& what) {
    // Already-read lines are searched before anything more is read, so an event that came before
    // an awaited answer is kept, not lost, and can still be claimed later.
    for (;;) {
      for (std::size_t i = 0; i < seen_.size(); ++i) {
        if (!claimed_[i] && match(seen_[i])) {
          claimed_[i] = true;
          return seen_[i];
        }
      }
      // Reading blocks until the host writes a line; if output ends first, the test fails without
      // aborting and the caller gets a null json.
      auto line = child_.read_line();
      if (!line) {
        ADD_FAILURE() << "no line for " << what;
        return {};
      }
      // Parsing does not throw here: a broken line becomes a discarded value, is reported, and is
      // still stored so that seen_ and claimed_ keep the same length.
      const json parsed = json::parse(*line, nullptr, false);
      EXPECT_TRUE(parsed.is_object()) << "not a whole JSON object: " << *line;
      seen_.push_back(parsed);
      claimed_.push_back(false);
    }
  }

  // Answers are matched by the id alone, so events between the call and its answer are skipped and
  // stay unclaimed.
  json answer(int id) {
    return expect([id](const json& j) { return j.contains("id") && j["id"] == id; },
                  fmt::format("answer {}", id));
  }

  // An empty match accepts any payload of that event name; a line without an "event" member
  // compares as an empty name.
  json event(const std::string& name, const std::function<bool(const json&)>& match = {}) {
    return expect(
        [&](const json& j) {
          // The lambda captures name and match by reference, which holds because expect uses it
          // only before this call returns.
          return j.value("event", "") == name && (!match || match(j["payload"]));
        },
        "event " + name);
  }

  void end_input() { child_.close_input(); }
  int wait() {
    // Remaining output is read to its end and thrown away unchecked, so the host can finish
    // writing before its exit status is taken.
    while (child_.read_line()) {
    }
    return child_.wait();
  }
  // Lines still coming until the end of output.
  std::vector<json> rest() {
    // Lines read here bypass seen_ and claimed_, so expect never finds them later.
    std::vector<json> out;
    while (auto line = child_.read_line()) out.push_back(json::parse(*line, nullptr, false));
    return out;
  }

 private:
  // NUVEX_LOG=nuvex=warn is added to the base environment.
  static std::vector<std::string> with_quiet_log() {
    auto environment = base_environment();
    environment.emplace_back("NUVEX_LOG=nuvex=warn");
    return environment;
  }

  ChildProcess child_;
  // seen_ holds every parsed output line in order; claimed_[i] marks whether seen_[i] was already
  // returned, so no line satisfies two expectations.
  std::vector<json> seen_;
  std::vector<bool> claimed_;
};

TEST(HeadlessHost, ScriptedConversationOverUdpAndTcp) {
  Conversation host;
  UdpPeer udp_peer;

  // The line has no readable id, so its error answer carries a null id; rfind at position 0 tests
  // that the error text begins with the given prefix.
  host.send("this is not json");
  EXPECT_EQ(host.expect([](const json& j) { return j.contains("id") && j["id"].is_null(); },
                        "parse error")
                .value("err", "")
                .rfind("parse error at line 1, column", 0),
            0U);
  host.send(R"({"id": 1, "cmd": "Send_bytes", "args": {}})");
  // Command names match case-sensitively: "Send_bytes" is unknown even though "send_bytes" exists.
  EXPECT_EQ(host.answer(1), json::parse(R"({"id": 1, "err": "Command Send_bytes not found"})"));
  host.send(
      R"({"id": 2, "cmd": "compute_checksum", "args": {"bytes": [1, 2, 3], "kind": "crc16-modbus"}})");
  // The answer is the three input bytes followed by two checksum bytes.
  EXPECT_EQ(host.answer(2), json::parse(R"({"id": 2, "ok": [1, 2, 3, 97, 97]})"));

  // UDP: open with a default peer, learn the bound port, receive and send.
  host.send(json{{"id", 10},
                 {"cmd", "open_channel"},
                 {"args",
                  {{"channelId", 1},
                   {"kind", "udp"},
                   {"uri", fmt::format("udp://127.0.0.1:0?peer=127.0.0.1:{}", udp_peer.port())}}}}
                .dump());
  // The two state events are matched by payload, so they may come before or after this answer;
  // claiming keeps "connecting" and "open" on distinct lines.
  EXPECT_EQ(host.answer(10), json::parse(R"({"id": 10, "ok": null})"));
  host.event("debug:state", [](const json& p) {
    return p == json::parse(R"({"channelId": 1, "state": "connecting"})");
  });
  host.event("debug:state", [](const json& p) {
    return p == json::parse(R"({"channelId": 1, "state": "open"})");
  });
  host.send(R"({"id": 11, "cmd": "channel_local_addr", "args": {"channelId": 1}})");
  // The bound port is asked for because the URI binds port 0; port_of takes the port from the
  // "address:port" string.
  const std::uint16_t udp_port = port_of(host.answer(11)["ok"].get<std::string>());

  udp_peer.send_to(udp_port, {1, 2, 3});
  const json rx = host.event("debug:rx", [](const json& p) { return p["channelId"] == 1; });
  // Fatal here, because the next lines index frame 0.
  ASSERT_EQ(rx["payload"]["frames"].size(), 1U);
  EXPECT_EQ(rx["payload"]["frames"][0]["peer"], fmt::format("127.0.0.1:{}", udp_peer.port()));
  EXPECT_EQ(rx["payload"]["frames"][0]["bytes"], json::array({1, 2, 3}));

  // No target is given, so the bytes go to the default peer named in the URI's peer= query, where
  // udp_peer receives them.
  host.send(R"({"id": 12, "cmd": "send_bytes", "args": {"channelId": 1, "bytes": [65, 66]}})");
  EXPECT_EQ(host.answer(12)["ok"], json());
  EXPECT_EQ(udp_peer.receive(), (std::vector<std::uint8_t>{65, 66}));
  EXPECT_EQ(host.event("debug:tx")["payload"]["bytes"], json::array({65, 66}));

  // TCP server: a client joins, talks, is written to.
  host.send(
      R"({"id": 20, "cmd": "open_channel", "args": {"channelId": 2, "kind": "tcp-server", "uri": "tcp://127.0.0.1:0"}})");
  EXPECT_EQ(host.answer(20)["ok"], json());
  host.send(R"({"id": 21, "cmd": "channel_local_addr", "args": {"channelId": 2}})");
  // The client connects to the port the server channel reported; the host's debug:peer event names
  // it by its own local port.
  TcpPeer client(port_of(host.answer(21)["ok"].get<std::string>()));
  const std::string client_addr = fmt::format("127.0.0.1:{}", client.local_port());
  const json joined = host.event("debug:peer");
  EXPECT_EQ(
      joined["payload"],
      json::parse(fmt::format(
          R"({{"channelId": 2, "clientId": 1, "addr": "{}", "action": "joined"}})", client_addr)));
  client.send({7, 7});
  EXPECT_EQ(
      host.event("debug:rx",
                 [](const json& p) { return p["channelId"] == 2; })["payload"]["frames"][0]["peer"],
      client_addr);
  // The target "1" is the clientId the joined event gave, written as a string.
  host.send(
      R"({"id": 22, "cmd": "send_bytes", "args": {"channelId": 2, "bytes": [9], "target": "1"}})");
  EXPECT_EQ(host.answer(22)["ok"], json());
  EXPECT_EQ(client.receive(1), std::vector<std::uint8_t>{9});

  // End of input: every channel is closed, its closed state written, and the host ends well.
  host.end_input();
  // Both closed states are searched by payload, so their order in the output does not matter.
  host.event("debug:state", [](const json& p) {
    return p == json::parse(R"({"channelId": 1, "state": "closed"})");
  });
  host.event("debug:state", [](const json& p) {
    return p == json::parse(R"({"channelId": 2, "state": "closed"})");
  });
  EXPECT_TRUE(client.receive(1).empty());  // the server's clients see the end of the stream
  // wait drains the rest of the output first, then returns the exit status.
  EXPECT_EQ(host.wait(), 0);
}

// Answers are never lost at the end: calls still running when the input ends are answered.
TEST(HeadlessHost, EndOfInputWaitsForEveryAnswer) {
  Conversation host;
  // Channels 1 to 50 are never opened; every call is written before input is closed, so many are
  // still running when the input ends.
  for (int id = 1; id <= 50; ++id) {
    host.send(fmt::format(
        R"({{"id": {}, "cmd": "channel_local_addr", "args": {{"channelId": {}}}}})", id, id));
  }
  host.end_input();
  // expect scans all stored lines, so answers arriving in any order are found.
  for (int id = 1; id <= 50; ++id) EXPECT_EQ(host.answer(id)["ok"], json());
  EXPECT_EQ(host.wait(), 0);
}

// A line a reader cannot take answers an error and the host goes on: numbers too large for a
// double in every position, and an unterminated string of 100 MB, whose echo is cut short.
TEST(HeadlessHost, UnreadableLinesAnswerAnErrorAndTheHostGoesOn) {
  Conversation host;
  const std::vector<std::string> lines = {
      R"({"id": 1e999, "cmd": "update_platform"})",
      R"({"id": 1, "cmd": "update_platform", "args": {"x": 1e999}})",
      R"({"id": 1, "cmd": "update_platform", "args": [1e400]})",
      R"({"id": 1, "cmd": "send_bytes", "args": {"channelId": 1, "bytes": [1, -1e309]}})",
      R"({"id": 1, "cmd": "compute_checksum", "args": {"bytes": [1], "kind": {"a": [{"b": -1E+999}]}}})",
  };
  // Follow-up ids start at 100, apart from the id 1 used in the unreadable lines.
  int next_id = 100;
  for (const std::string& line : lines) {
    host.send(line);
    // The error is matched by having "err" rather than by id, since the first line's id itself
    // cannot be read.
    const json error = host.expect([](const json& j) { return j.contains("err"); }, line);
    EXPECT_EQ(error.value("err", "").rfind("number overflow parsing '", 0), 0U)
        << line << " -> " << error;
    // A normal call after each bad line shows the host is still reading and answering.
    host.send(fmt::format(R"({{"id": {}, "cmd": "update_platform"}})", next_id));
    EXPECT_EQ(host.answer(next_id)["ok"], "linux") << "after " << line;
    ++next_id;
  }

  std::string unterminated = R"({"id": 2, "cmd": "update_platform", "args": {"s": ")";
  // The length is computed in std::size_t: 100 × 1000 × 1000 = 100,000,000 bytes of 'a' with no
  // closing quote.
  unterminated.append(std::size_t{100} * 1000 * 1000, 'a');
  host.send(unterminated);
  const json error =
      host.expect([](const json& j) { return j.contains("err"); }, "the long line's error");
  const std::string text = error.value("err", "");
  // Although the error echoes the line, its text stays under 1000 characters and carries a "(cut,
  // " marker.
  EXPECT_LT(text.size(), 1000U);
  EXPECT_NE(text.find("(cut, "), std::string::npos) << text;
  host.send(R"({"id": 3, "cmd": "update_platform"})");
  EXPECT_EQ(host.answer(3)["ok"], "linux");
  host.end_input();
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace nuvex::headless
