/*
 * Drives the debug backend's command dispatcher through a Harness. `ok` yields a command's JSON
 * answer and `err` its error text. Early tests check which names dispatch accepts, the exact error
 * for each unreadable argument, and which commands answer on the calling thread. Later ones open
 * real UDP and TCP channels against local peers and follow the `debug:*` events the harness
 * records. The last tests cover session shutdown, update transfers resumed from a kept partial
 * file in the next session, the received-data backlog a host asks for, and the setup hook's log
 * line.
 */
#include <nuvex/test_support/env.hpp>
#include <nuvex/test_support/temp_dir.hpp>
#include "backend_harness.hpp"

#include <nuvex/backend/commands.hpp>
#include <nuvex/log/log.hpp>
#include <nuvex/test_support/assert_has_value.hpp>
#include <nuvex/test_support/waits.hpp>
#include <nuvex/update/testing/test_server.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace nuvex::backend {
namespace {

using test_support::port_of;
using test_support::TcpPeer;
using test_support::TempDir;
using test_support::UdpPeer;
using json = nlohmann::json;

// Builds the full expected argument error, e.g. ("bytes", "send_bytes", "d") gives "invalid args
// `bytes` for command `send_bytes`: d", so each case only states the key and detail.
std::string args_error(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// Each test gets a fresh Harness, so channels opened and events recorded in one test never show up
// in another.
class Dispatcher : public ::testing::Test {
 protected:
  Harness harness_;
};

// Near-misses of real names (wrong case, trailing space, no underscore), a plugin-style name and
// the empty string are all refused. dispatch_command returns false and the responder is never
// invoked. For "" the error text is "Command  not found" with two spaces.
TEST_F(Dispatcher, NamesThatAreNoCommandAreDeclined) {
  for (std::string_view name :
       {"Send_bytes", "send_bytes ", "sendbytes", "plugin:dialog|open", ""}) {
    bool delivered = false;
    // The responder only records whether it was called; a declined name must leave it untouched.
    Responder reply(std::string(name), [&](const Answer&) { delivered = true; });
    EXPECT_FALSE(harness_.backend().dispatch_command(name, "{}", reply)) << name;
    EXPECT_FALSE(delivered);
    EXPECT_EQ(harness_.err(name, "{}"), fmt::format("Command {} not found", name));
  }
}

// The first argument in reading order that cannot be read decides the answer; keys that are
// not asked for are ignored.
TEST_F(Dispatcher, ArgumentErrorsFollowReadingOrder) {
  // key is the argument the error blames and detail the text after the colon; args stays raw text,
  // so malformed shapes such as a top-level array can be passed.
  struct Case {
    std::string_view command;
    std::string args;
    std::string key;
    std::string detail;
  };
  // A top-level array reads as an object with no keys. 1e2 is reported as floating point `100.0`,
  // so integers must be written as integers. For open_channel the bad kind is blamed before the
  // non-string uri. compute_checksum with only an unknown kind blames the missing bytes.
  // update_check accepts a null base and then blames the missing product.
  const std::vector<Case> cases = {
      {"send_bytes", R"({"bytes": [1]})", "channelId",
       "command send_bytes missing required key channelId"},
      {"send_bytes", R"({})", "channelId", "command send_bytes missing required key channelId"},
      {"send_bytes", R"([1, 2])", "channelId", "command send_bytes missing required key channelId"},
      {"send_bytes", R"({"channelId": "12", "bytes": [1]})", "channelId",
       R"(invalid type: string "12", expected uint64_t)"},
      {"send_bytes", R"({"channelId": 3.0, "bytes": [1]})", "channelId",
       "invalid type: floating point `3.0`, expected uint64_t"},
      {"send_bytes", R"({"channelId": -1, "bytes": [1]})", "channelId",
       "invalid value: integer `-1`, expected uint64_t"},
      {"send_bytes", R"({"channelId": 1, "bytes": [1, 256]})", "bytes",
       "invalid value: integer `256`, expected uint8_t"},
      {"send_bytes", R"({"channelId": 1, "bytes": [1], "target": 5})", "target",
       "invalid type: integer `5`, expected a string"},
      {"open_channel", R"({"channelId": 1, "kind": "TCP", "uri": 5})", "kind",
       "unknown variant `TCP`, expected one of `serial`, `tcp-client`, `tcp-server`, `udp`"},
      {"open_channel", R"({"channelId": 1, "kind": "udp"})", "uri",
       "command open_channel missing required key uri"},
      {"disconnect_client", R"({"channelId": 1, "clientId": null})", "clientId",
       "invalid type: null, expected uint64_t"},
      {"start_loop_send", R"({"channelId": 1, "bytes": [1], "intervalMs": 1e2})", "intervalMs",
       "invalid type: floating point `100.0`, expected uint64_t"},
      {"start_sequence_send", R"({"channelId": 1, "payloads": [[1], 2], "intervalMs": 20})",
       "payloads", "invalid type: integer `2`, expected a sequence"},
      {"send_file", R"({"channelId": 1, "path": "p", "chunkSize": -4, "intervalMs": 0})",
       "chunkSize", "invalid value: integer `-4`, expected size_t"},
      {"send_file", R"({"channelId": 1, "path": "p", "chunkSize": 4})", "intervalMs",
       "command send_file missing required key intervalMs"},
      {"write_text_file", R"({"path": "p", "content": null})", "content",
       "invalid type: null, expected a string"},
      {"read_text_file", R"({"path": ["p"]})", "path", "invalid type: sequence, expected a string"},
      {"compute_checksum", R"({"kind": "NOPE"})", "bytes",
       "command compute_checksum missing required key bytes"},
      {"compute_checksum", R"({"bytes": {}, "kind": "sum8"})", "bytes",
       "invalid type: map, expected a sequence"},
      {"export_pcap", R"({"path": "p", "records": [{"atMs": 1}]})", "records",
       "missing field `dir`"},
      {"update_check", R"({"base": 1, "product": "p", "channel": "c", "current": "1"})", "base",
       "invalid type: integer `1`, expected a string"},
      {"update_check", R"({"base": null, "channel": "c", "current": "1"})", "product",
       "command update_check missing required key product"},
      {"update_download", R"({"url": "u", "sha256": "s"})", "filename",
       "command update_download missing required key filename"},
      {"update_download", R"({"url": "u", "sha256": "s", "filename": "f", "size": -1})", "size",
       "invalid value: integer `-1`, expected uint64_t"},
      {"update_apply", R"({})", "newPath", "command update_apply missing required key newPath"},
      {"update_reveal", R"({"path": 1})", "path", "invalid type: integer `1`, expected a string"},
      {"update_open", R"({})", "url", "command update_open missing required key url"},
  };
  // Each case must match the whole formatted message, so both the key chosen and the wording are
  // fixed.
  for (const Case& c : cases) {
    EXPECT_EQ(harness_.err(c.command, c.args), args_error(c.key, c.command, c.detail))
        << c.command << " " << c.args;
  }
}

// Once the arguments read, the handler runs: these reach the manager and get its answer.
TEST_F(Dispatcher, ReadableArgumentsReachTheHandler) {
  // Unknown keys, empty bytes and a null target all pass reading, so the manager answers. The
  // maximum uint64 id, 18446744073709551615, reads without overflow.
  EXPECT_EQ(harness_.err("send_bytes", R"({"channelId": 5, "bytes": [], "extra": {"x": 1}})"),
            "channel 5 is not open");
  EXPECT_EQ(harness_.err("send_bytes", R"({"channelId": 5, "bytes": [1], "target": null})"),
            "channel 5 is not open");
  EXPECT_EQ(harness_.err("close_channel", R"({"channelId": 18446744073709551615})"),
            "channel 18446744073709551615 is not open");
  // Payload emptiness, the 20 ms minimum interval (19 fails) and chunkSize >= 1 are checked by the
  // handler, after reading, not as argument errors.
  EXPECT_EQ(harness_.err("start_loop_send", R"({"channelId": 7, "bytes": [], "intervalMs": 5})"),
            "invalid loop request: empty payload");
  EXPECT_EQ(harness_.err("start_sequence_send",
                         R"({"channelId": 7, "payloads": [[1]], "intervalMs": 19})"),
            "invalid loop request: interval must be >= 20ms");
  EXPECT_EQ(harness_.err("send_file",
                         R"({"channelId": 7, "path": "p", "chunkSize": 0, "intervalMs": 0})"),
            "invalid request: chunk_size must be >= 1");
  // Stopping a loop, cancelling a file send or asking the local address of a channel that was
  // never opened succeeds with a null answer rather than an error.
  EXPECT_EQ(harness_.ok("stop_loop_send", R"({"channelId": 7})"), json());
  EXPECT_EQ(harness_.ok("cancel_file", R"({"channelId": 7})"), json());
  EXPECT_EQ(harness_.ok("channel_local_addr", R"({"channelId": 7})"), json());
  EXPECT_EQ(harness_.err("open_channel",
                         R"({"channelId": 1, "kind": "serial", "uri": "tcp://127.0.0.1:1"})"),
            "endpoint protocol does not match channel kind Serial");
}

// These commands answer inside dispatch_command itself: the answer must already be set when it
// returns.
TEST_F(Dispatcher, InlineCommandsAnswerBeforeDispatchReturns) {
  struct Case {
    std::string_view command;
    std::string args;
    Answer expected;
  };
  // The crc16-modbus answer is the input followed by two check bytes, and sum8 of nothing is [0].
  // Kind names are matched exactly, so "SUM8" and "xor8 " fail. update_platform ignores its
  // arguments, even a non-object. update_open refuses an upper-case scheme.
  const std::vector<Case> cases = {
      {"compute_checksum",
       R"({"bytes": [49,50,51,52,53,54,55,56,57], "kind": "crc16-modbus"})",
       {true, "[49,50,51,52,53,54,55,56,57,55,75]"}},
      {"compute_checksum", R"({"bytes": [], "kind": "sum8"})", {true, "[0]"}},
      {"compute_checksum",
       R"({"bytes": [1], "kind": "SUM8"})",
       {false, "unknown checksum kind 'SUM8'"}},
      {"compute_checksum",
       R"({"bytes": [1], "kind": "xor8 "})",
       {false, "unknown checksum kind 'xor8 '"}},
      {"update_platform", R"({"anything": [1, 2]})", {true, R"("linux")"}},
      {"update_platform", R"("not even an object")", {true, R"("linux")"}},
      {"update_open",
       R"({"url": "HTTPS://example.invalid"})",
       {false, "非法链接: HTTPS://example.invalid"}},
  };
  for (const Case& c : cases) {
    std::optional<Answer> answer;
    Responder reply(std::string(c.command), [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(harness_.backend().dispatch_command(c.command, c.args, reply));
    // No waiting happens between dispatch and this check, so a handler that answered later from
    // another thread would fail here.
    ASSERT_HAS_VALUE(answer) << c.command;  // answered on this thread, before dispatch returned
    EXPECT_EQ(*answer, c.expected) << c.command << " " << c.args;
  }
  // The serial port list is an array of {port_name, description} whatever the machine has.
  const json ports = harness_.ok("list_serial_ports", R"({"ignored": true})");
  // The list depends on the machine and may be empty; only the shape of each entry, exactly two
  // keys, is checked.
  ASSERT_TRUE(ports.is_array());
  for (const json& port : ports) {
    EXPECT_TRUE(port.contains("port_name") && port.contains("description"));
    EXPECT_EQ(port.size(), 2U);
  }
}

// The content written includes a multi-byte UTF-8 character and must come back byte for byte.
TEST_F(Dispatcher, TextFilesAndPcapExportThroughTheCommands) {
  TempDir dir;
  const std::string path = dir / "project.json";
  EXPECT_EQ(harness_.ok("write_text_file",
                        json{{"path", path}, {"content", "{\"a\": \"\xE4\xB8\xAD\"}\n"}}.dump()),
            json());
  EXPECT_EQ(harness_.ok("read_text_file", json{{"path", path}}.dump()),
            "{\"a\": \"\xE4\xB8\xAD\"}\n");
  // Read failures carry the path and the OS error text with its number.
  EXPECT_EQ(
      harness_.err("read_text_file", json{{"path", (dir / "missing").string()}}.dump()),
      "failed to read " + (dir / "missing").string() + ": No such file or directory (os error 2)");

  // The x directory does not exist yet, so export_pcap must create parent directories. A record
  // may be given as an array [atMs, dir, peer, bytes].
  const std::string pcap = dir / "x" / "t.pcap";
  EXPECT_EQ(harness_.ok("export_pcap", R"({"path": ")" + pcap +
                                           R"(", "records": [[1500, "send", null, [1, 2]]]})"),
            json());
  // 24 bytes of pcap global header, 16 of record header and the 2 payload bytes: one record,
  // nothing more.
  EXPECT_EQ(test_support::read_file(pcap).size(), 24U + 16 + 2);
  // A record object naming `dir` twice is refused as a whole, blamed on `records`.
  EXPECT_EQ(
      harness_.err("export_pcap",
                   R"({"path": ")" + pcap +
                       R"(", "records": [{"atMs": 1, "dir": "a", "dir": "b", "bytes": []}]})"),
      args_error("records", "export_pcap", "duplicate field `dir`"));
}

// Port 0 lets the channel bind any free port; the peer query parameter is the default destination
// for sends.
TEST_F(Dispatcher, UdpChannelRoundTrip) {
  UdpPeer peer;
  const std::string uri = fmt::format("udp://127.0.0.1:0?peer=127.0.0.1:{}", peer.port());
  EXPECT_EQ(
      harness_.ok("open_channel", json{{"channelId", 3}, {"kind", "udp"}, {"uri", uri}}.dump()),
      json());
  // The channel reports connecting before open; waiting for both keeps the later waits from
  // matching an earlier state.
  harness_.events().wait_for("debug:state",
                             [](const json& p) { return p["state"] == "connecting"; });
  const auto open =
      harness_.events().wait_for("debug:state", [](const json& p) { return p["state"] == "open"; });
  EXPECT_EQ(open.payload_text, R"({"channelId":3,"state":"open"})");
  // Reopening a live id is refused, and the channel already open is left as it was.
  EXPECT_EQ(
      harness_.err("open_channel", json{{"channelId", 3}, {"kind", "udp"}, {"uri", uri}}.dump()),
      "channel 3 is already open");

  const json local = harness_.ok("channel_local_addr", R"({"channelId": 3})");
  ASSERT_TRUE(local.is_string());
  // The bound port is learned only here, so the peer can send to the channel.
  const std::uint16_t channel_port = port_of(local.get<std::string>());

  // Sent to the default peer: the datagram arrives and a debug:tx names the peer.
  EXPECT_EQ(harness_.ok("send_bytes", R"({"channelId": 3, "bytes": [0, 255, 7]})"), json());
  EXPECT_EQ(peer.receive(), (std::vector<std::uint8_t>{0, 255, 7}));
  const auto tx = harness_.events().wait_for("debug:tx");
  EXPECT_EQ(tx.payload["channelId"], 3);
  EXPECT_EQ(tx.payload["peer"], fmt::format("127.0.0.1:{}", peer.port()));
  EXPECT_EQ(tx.payload["bytes"], json::array({0, 255, 7}));

  // Received: one debug:rx batch, frames with the sender as peer.
  peer.send_to(channel_port, {9, 8});
  const auto rx = harness_.events().wait_for("debug:rx");
  EXPECT_EQ(rx.payload["channelId"], 3);
  ASSERT_EQ(rx.payload["frames"].size(), 1U);
  EXPECT_EQ(rx.payload["frames"][0]["peer"], fmt::format("127.0.0.1:{}", peer.port()));
  EXPECT_EQ(rx.payload["frames"][0]["bytes"], json::array({9, 8}));
  // The rx payload's field order is fixed: channelId first, then frames, each beginning with atMs.
  EXPECT_EQ(rx.payload_text.find(R"({"channelId":3,"frames":[{"atMs":)"), 0U);

  // A loop send repeats the payload until stopped.
  EXPECT_EQ(harness_.ok("start_loop_send", R"({"channelId": 3, "bytes": [42], "intervalMs": 20})"),
            json());
  // Two datagrams of the single payload prove the loop repeats; stop_loop_send then ends it.
  EXPECT_EQ(peer.receive(), std::vector<std::uint8_t>{42});
  EXPECT_EQ(peer.receive(), std::vector<std::uint8_t>{42});
  EXPECT_EQ(harness_.ok("stop_loop_send", R"({"channelId": 3})"), json());

  EXPECT_EQ(harness_.ok("close_channel", R"({"channelId": 3})"), json());
  harness_.events().wait_for("debug:state", [](const json& p) { return p["state"] == "closed"; });
  // After close the id is free: a second close fails as for any channel not open.
  EXPECT_EQ(harness_.err("close_channel", R"({"channelId": 3})"), "channel 3 is not open");
  EXPECT_TRUE(harness_.backend().open_channel_ids().empty());
}

TEST_F(Dispatcher, FileSendReportsProgress) {
  TempDir dir;
  // 10 bytes sent in chunks of 4 go as 4, 4 and 2; the done record reports sentBytes 10 of
  // totalBytes 10.
  test_support::write_file(dir / "data.bin", "abcdefghij");
  UdpPeer peer;
  const std::string uri = fmt::format("udp://127.0.0.1:0?peer=127.0.0.1:{}", peer.port());
  EXPECT_EQ(
      harness_.ok("open_channel", json{{"channelId", 4}, {"kind", "udp"}, {"uri", uri}}.dump()),
      json());
  EXPECT_EQ(harness_.ok("send_file", json{{"channelId", 4},
                                          {"path", (dir / "data.bin").string()},
                                          {"chunkSize", 4},
                                          {"intervalMs", 0}}
                                         .dump()),
            json());
  const auto done = harness_.events().wait_for("debug:progress",
                                               [](const json& p) { return p["status"] == "done"; });
  EXPECT_EQ(done.payload_text, R"({"channelId":4,"sentBytes":10,"totalBytes":10,"status":"done"})");
  EXPECT_EQ(peer.receive(), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));

  // Sending a directory is accepted at once with null; the failure comes later as an error
  // progress record with a message.
  EXPECT_EQ(
      harness_.ok(
          "send_file",
          json{{"channelId", 4}, {"path", dir.path().string()}, {"chunkSize", 4}, {"intervalMs", 0}}
              .dump()),
      json());
  const auto failed = harness_.events().wait_for(
      "debug:progress", [](const json& p) { return p["status"] == "error"; });
  EXPECT_TRUE(failed.payload.contains("message"));
}

TEST_F(Dispatcher, TcpServerClientsJoinAndLeave) {
  EXPECT_EQ(harness_.ok("open_channel",
                        R"({"channelId": 9, "kind": "tcp-server", "uri": "tcp://127.0.0.1:0"})"),
            json());
  const std::string local =
      harness_.ok("channel_local_addr", R"({"channelId": 9})").get<std::string>();
  // The test connects from its own socket, and that socket's local port forms the addr the channel
  // reports.
  TcpPeer client(port_of(local));
  const auto joined = harness_.events().wait_for(
      "debug:peer", [](const json& p) { return p["action"] == "joined"; });
  // The first client on the server is given clientId 1.
  const std::string addr = fmt::format("127.0.0.1:{}", client.local_port());
  EXPECT_EQ(joined.payload_text,
            fmt::format(R"({{"channelId":9,"clientId":1,"addr":"{}","action":"joined"}})", addr));

  client.send({1, 2, 3});
  const auto rx = harness_.events().wait_for("debug:rx");
  EXPECT_EQ(rx.payload["frames"][0]["peer"], addr);

  // target "all" sends to every client; the tx event still names the single peer.
  EXPECT_EQ(harness_.ok("send_bytes", R"({"channelId": 9, "bytes": [5, 6], "target": "all"})"),
            json());
  EXPECT_EQ(client.receive(2), (std::vector<std::uint8_t>{5, 6}));
  EXPECT_EQ(harness_.events().wait_for("debug:tx").payload["peer"], addr);

  // An unknown client id is an error, and the connected client is not affected.
  EXPECT_EQ(harness_.err("disconnect_client", R"({"channelId": 9, "clientId": 7})"),
            "client 7 not found on this channel");
  EXPECT_EQ(harness_.ok("disconnect_client", R"({"channelId": 9, "clientId": 1})"), json());
  const auto left =
      harness_.events().wait_for("debug:peer", [](const json& p) { return p["action"] == "left"; });
  EXPECT_EQ(left.payload_text,
            fmt::format(R"({{"channelId":9,"clientId":1,"addr":"{}","action":"left"}})", addr));
  // After disconnect_client, reading one byte returns nothing: the server closed the stream.
  EXPECT_TRUE(client.receive(1).empty());  // end of stream
}

// The end of a session closes what is still open, and the forwarders write out what their
// queues hold before they end.
TEST_F(Dispatcher, ShutdownClosesEveryChannelAndDrainsEvents) {
  EXPECT_EQ(
      harness_.ok("open_channel", R"({"channelId": 1, "kind": "udp", "uri": "udp://127.0.0.1:0"})"),
      json());
  EXPECT_EQ(harness_.ok("open_channel",
                        R"({"channelId": 2, "kind": "tcp-server", "uri": "tcp://127.0.0.1:0"})"),
            json());
  // open_channel_ids lists ids in ascending order, here {1, 2}.
  EXPECT_EQ(harness_.backend().open_channel_ids(), (std::vector<core::ChannelId>{1, 2}));
  // shutdown is a coroutine, so it runs on the backend's executor, and the test waits on it
  // through a future for up to twice its patience.
  auto done = asio::co_spawn(harness_.backend().runtime().executor(),
                             harness_.backend().shutdown(test_support::patience), asio::use_future);
  ASSERT_TRUE(test_support::ready_within(done, 2 * test_support::patience));
  // Both closed states must still reach the event log after shutdown, which shows the forwarders
  // drained before ending.
  for (int id : {1, 2}) {
    harness_.events().wait_for("debug:state", [id](const json& p) {
      return p["channelId"] == id && p["state"] == "closed";
    });
  }
  EXPECT_TRUE(harness_.backend().open_channel_ids().empty());
  // Once shut down, commands are refused outright rather than reaching the manager.
  EXPECT_EQ(harness_.err("send_bytes", R"({"channelId": 1, "bytes": [1]})"),
            "the backend is shutting down");
}

// A download's bytes: they differ from position to position, so a misplaced chunk shows.
std::string release_bytes() {
  // 200000 bytes, each i*7 + i/251 cut to a char: i=1 gives 7, i=251 gives 1758, i.e. 222. The
  // i/251 term keeps the pattern from repeating every 256 bytes.
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// The end of a session ends the update transfers under way, whatever their server does: one
// that goes silent mid-body (its read time-out is a minute away), one that sends a byte now and
// then (no time-out ever ends it) and one that never answers a check. Each call answers its
// failure, and the download's partial file is kept: the next session resumes it.
TEST(UpdateTransfers, TheEndOfTheSessionEndsThemAndKeepsThePartialFile) {
  using test_support::TestConnection;
  using test_support::TestRequest;
  using test_support::TestServer;
  // Each named handler from unfinished_downloads serves part of the content and then stalls in its
  // own way; every one must end the same.
  const std::string content = release_bytes();
  for (const auto& [name, handler] :
       test_support::unfinished_downloads(content, 1000, test_support::patience)) {
    TempDir cache;
    // Pointing XDG_CACHE_HOME at a temporary directory puts the download cache, and so
    // release.part, inside it.
    const test_support::EnvOverride cache_home("XDG_CACHE_HOME", cache.path().string());
    const auto part = cache / "io.nuvex.debug/nuvex-updates/release.part";
    TestServer download_server(handler);
    // This server takes a request and then holds the connection open without answering until it
    // closes or patience runs out.
    TestServer silent_server([](const TestRequest&, TestConnection& connection) {
      connection.wait_for_close(test_support::patience);
    });
    const std::string download_args = json{{"url", download_server.url("/release.bin")},
                                           {"sha256", test_support::sha256_hex(content)},
                                           {"filename", "release.bin"}}
                                          .dump();
    {
      // The first session lives only in this scope, so it is gone before the part file is read and
      // the next session starts.
      Harness harness;
      std::vector<std::future<Answer>> answers;
      // handle_command answers through the responder at some later point; each answer goes to a
      // promise, and the futures keep call order.
      const auto call = [&](std::string_view name, const std::string& args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        answers.push_back(promise->get_future());
        harness.backend().handle_command(name, args,
                                         Responder(std::string(name), [promise](Answer a) {
                                           promise->set_value(std::move(a));
                                         }));
      };
      call("update_download", download_args);
      call("update_check", json{{"base", silent_server.url("")},
                                {"product", "nuvex-debug"},
                                {"channel", "stable"},
                                {"current", "0.1.0"}}
                               .dump());
      // Shutdown starts only once the download has reported progress and the silent server has a
      // request, so both transfers are in flight.
      harness.events().wait_for("update:progress");  // the download is under way
      ASSERT_TRUE(test_support::wait_until(
          [&] { return !silent_server.requests().empty(); }));  // and the check

      auto ended =
          asio::co_spawn(harness.backend().runtime().executor(),
                         harness.backend().shutdown(std::chrono::seconds(2)), asio::use_future);
      ASSERT_TRUE(test_support::ready_within(ended)) << name;
      for (auto& answer : answers) {
        ASSERT_TRUE(test_support::ready_within(answer)) << name;
      }
      // The download answers an error, while the check answers a result whose state is invalid,
      // carrying the cancellation as its reason.
      EXPECT_EQ(answers[0].get().text, "下载中断: transfer cancelled") << name;
      EXPECT_EQ(answers[1].get().text,
                R"({"state":"invalid","reason":"网络失败: transfer cancelled"})")
          << name;
    }
    const std::string kept = test_support::read_file(part);
    // At least 1000 bytes must be kept, and they must be exactly the start of the content.
    ASSERT_GE(kept.size(), 1000U) << name;
    EXPECT_EQ(kept, content.substr(0, kept.size())) << name;

    TestServer full_server([&content](const TestRequest& request, TestConnection& connection) {
      test_support::serve_content(request, connection, content);
    });
    Harness next_session;
    const json done =
        next_session.ok("update_download", json{{"url", full_server.url("/release.bin")},
                                                {"sha256", test_support::sha256_hex(content)},
                                                {"filename", "release.bin"}}
                                               .dump());
    EXPECT_EQ(done, (cache / "io.nuvex.debug/nuvex-updates/release.bin").string()) << name;
    ASSERT_EQ(full_server.requests().size(), 1U) << name;
    // The new session makes a single request whose range starts at the kept size, and it finishes
    // with the file renamed to release.bin.
    EXPECT_EQ(full_server.requests()[0].range_start(), kept.size()) << name;
  }
}

// The backlog a host asks for is the one its channels' received data waits in: a receiver that
// stops taking batches keeps at most that many bytes of them, and is told it lost the rest.
TEST(BackendOptionsTest, ReceivedDataWaitsInTheBacklogTheHostAskedFor) {
  // A backlog of 1 MiB, 1048576 bytes, given as the options' fourth field.
  constexpr std::size_t backlog = std::size_t{1} << 20;
  Harness harness(BackendOptions{2, 2, {}, backlog});
  // Both receivers subscribe before any data exists; stalled is never read until all data has been
  // sent.
  auto stalled = harness.backend().state()->manager->subscribe_rx();
  auto counting = harness.backend().state()->manager->subscribe_rx();
  EXPECT_EQ(harness.ok("open_channel",
                       R"({"channelId": 1, "kind": "tcp-server", "uri": "tcp://127.0.0.1:0"})"),
            json());
  const json local = harness.ok("channel_local_addr", R"({"channelId": 1})");
  ASSERT_TRUE(local.is_string());
  TcpPeer peer(port_of(local.get<std::string>()));

  // Four times the backlog, a piece at a time, each counted before the next goes: the counting
  // receiver never falls behind, the stalled one does.
  const std::vector<std::uint8_t> piece(std::size_t{64} * 1024, 0x5A);
  std::size_t sent = 0;
  std::size_t counted = 0;
  // 4 MiB in 64 KiB pieces is 64 pieces. Each is sent only once counting has seen every byte so
  // far, so only stalled falls behind.
  while (sent < 4 * backlog) {
    peer.send(piece);
    sent += piece.size();
    ASSERT_TRUE(test_support::wait_until([&] {
      while (auto batch = counting.try_recv()) {
        for (const debug_core::RxFrame& frame : (*batch)->frames) counted += frame.bytes.size();
      }
      return counted == sent;
    })) << counted
        << " of " << sent;
  }

  // The stalled receiver's first read is a Lagged error, not data; what follows is what the
  // backlog still holds.
  auto first = stalled.try_recv();
  ASSERT_FALSE(first);
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first.error()));
  std::size_t held = 0;
  while (auto batch = stalled.try_recv()) {
    for (const debug_core::RxFrame& frame : (*batch)->frames) held += frame.bytes.size();
  }
  EXPECT_LE(held, backlog);
  // The lower bound, half the backlog, rules out a queue much smaller than the one asked for.
  EXPECT_GE(held, backlog / 2) << "a backlog far below the one asked for";
}

TEST(SetupHook, LogsWhereTheLogFileIs) {
  log::testing::CapturedLog capture("nuvex=info");
  {
    // The path is never opened in this test; only the message naming it is checked.
    Backend backend(std::filesystem::path("/var/log/x/nuvex-debug.log"), BackendOptions{2, 2, {}});
    backend.setup_hook(std::make_shared<EventLog>());
  }
  {
    // With no log file the hook logs nothing, so the capture holds exactly the one line from the
    // first backend.
    Backend silent(std::nullopt, BackendOptions{2, 2, {}});
    silent.setup_hook(std::make_shared<EventLog>());
  }
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 " INFO nuvex_debug_app: logging to /var/log/x/nuvex-debug.log"});
}

}  // namespace
}  // namespace nuvex::backend
