/*
 * Checks ArgReader's error texts and the command table. outcome parses the arguments text, reads
 * it with a reader named send_bytes, and returns either the error text or "ok". check_table runs a
 * list of cases through one read lambda and compares each result with the shared prefix plus the
 * case's detail. So a case row holds only the JSON and the part of the message that follows the
 * prefix.
 */
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/commands.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nuvex::backend {
namespace {

using json = nlohmann::json;

// The error text of reading `key` from `args_text` as one kind, or "ok".
template <class Read>
std::string outcome(const std::string& args_text, Read read) {
  // Every case text here is JSON that parses, so args.value() is used without a check.
  const CommandArgs args = CommandArgs::from_text(args_text);
  const ArgReader reader("send_bytes", args.value());
  auto result = read(reader);
  // Returning "ok" on success lets one table mix cases that should read with cases that should
  // fail.
  return result ? "ok" : result.error();
}

// Names key `k` and command `send_bytes`, which match the reader name in outcome and the key that
// every read lambda asks for.
constexpr std::string_view kPrefix = "invalid args `k` for command `send_bytes`: ";

struct Case {
  const char* args;
  const char* detail;  // after the prefix; "ok" when it reads
};

// The auto parameter makes this a template, so each read lambda may return its own Expected type.
void check_table(const std::vector<Case>& cases, auto read) {
  for (const Case& c : cases) {
    const std::string expected =
        std::string_view(c.detail) == "ok" ? "ok" : std::string(kPrefix) + c.detail;
    // Streaming c.args names the failing row when a check breaks.
    EXPECT_EQ(outcome(c.args, read), expected) << c.args;
  }
}

// 18446744073709551615 is 2^64-1 and still reads. One more is parsed as a floating point value and
// gets a type error. 1e2 counts as floating point even though its value is whole. A top-level
// array is reported as a missing key.
TEST(ArgReader, UnsignedSixtyFourBit) {
  check_table(
      {
          {R"({"k": 0})", "ok"},
          {R"({"k": 18446744073709551615})", "ok"},
          {R"({})", "command send_bytes missing required key k"},
          {R"([1])", "command send_bytes missing required key k"},
          {R"({"k": null})", "invalid type: null, expected uint64_t"},
          {R"({"k": "7"})", R"(invalid type: string "7", expected uint64_t)"},
          {R"({"k": -1})", "invalid value: integer `-1`, expected uint64_t"},
          {R"({"k": 3.0})", "invalid type: floating point `3.0`, expected uint64_t"},
          {R"({"k": 1e2})", "invalid type: floating point `100.0`, expected uint64_t"},
          {R"({"k": 18446744073709551616})",
           "invalid type: floating point `1.8446744073709552e+19`, expected uint64_t"},
          {R"({"k": true})", "invalid type: boolean `true`, expected uint64_t"},
          {R"({"k": [1]})", "invalid type: sequence, expected uint64_t"},
          {R"({"k": {}})", "invalid type: map, expected uint64_t"},
      },
      [](const ArgReader& r) { return r.u64("k"); });
  // size() names its own type, size_t, in the same kind of message.
  check_table({{R"({"k": -5})", "invalid value: integer `-5`, expected size_t"}},
              [](const ArgReader& r) { return r.size("k"); });
}

// A null counts as a wrong type here, not as a missing key.
TEST(ArgReader, TextsAndOptionalTexts) {
  check_table(
      {
          {R"({"k": "a\"b"})", "ok"},
          {R"({"k": null})", "invalid type: null, expected a string"},
          {R"({"k": 5})", "invalid type: integer `5`, expected a string"},
          {R"({})", "command send_bytes missing required key k"},
      },
      [](const ArgReader& r) { return r.text("k"); });
  // Null, an absent key and even arguments that are not an object all read; only a present value
  // of the wrong type fails.
  check_table(
      {
          {R"({"k": "x"})", "ok"},
          {R"({"k": null})", "ok"},
          {R"({})", "ok"},
          {R"("not an object")", "ok"},
          {R"({"k": 5})", "invalid type: integer `5`, expected a string"},
          {R"({"k": ["x"]})", "invalid type: sequence, expected a string"},
      },
      [](const ArgReader& r) { return r.optional_text("k"); });
  const CommandArgs args = CommandArgs::from_text(R"({"k": null, "j": "v"})");
  // Null reads as nullopt, not as an empty string.
  EXPECT_EQ(ArgReader("c", args.value()).optional_text("k").value(), std::nullopt);
  EXPECT_EQ(ArgReader("c", args.value()).optional_text("j").value(), "v");
}

// The first bad element is the one reported: in [-1, 256] that is -1, even though 256 is out of
// range too.
TEST(ArgReader, ByteListsReportTheFirstBadElement) {
  check_table(
      {
          {R"({"k": []})", "ok"},
          {R"({"k": [0, 255]})", "ok"},
          {R"({"k": [1, 256]})", "invalid value: integer `256`, expected uint8_t"},
          {R"({"k": [-1, 256]})", "invalid value: integer `-1`, expected uint8_t"},
          {R"({"k": [1.0]})", "invalid type: floating point `1.0`, expected uint8_t"},
          {R"({"k": ["1", 300]})", R"(invalid type: string "1", expected uint8_t)"},
          {R"({"k": "0102"})", R"(invalid type: string "0102", expected a sequence)"},
          {R"({"k": null})", "invalid type: null, expected a sequence"},
      },
      [](const ArgReader& r) { return r.bytes("k"); });
  // An element that is not itself a list is reported as "expected a sequence", with that element's
  // own type.
  check_table(
      {
          {R"({"k": [[1], []]})", "ok"},
          {R"({"k": [[1], 2]})", "invalid type: integer `2`, expected a sequence"},
          {R"({"k": [[1], [999]]})", "invalid value: integer `999`, expected uint8_t"},
          {R"({"k": {}})", "invalid type: map, expected a sequence"},
      },
      [](const ArgReader& r) { return r.byte_lists("k"); });
  const CommandArgs args = CommandArgs::from_text(R"({"k": [[1, 2], [], [255]]})");
  EXPECT_EQ(ArgReader("c", args.value()).byte_lists("k").value(),
            (std::vector<std::vector<std::uint8_t>>{{1, 2}, {}, {255}}));
}

// A reading error echoes at most a short prefix of what came in, cut on a character boundary,
// and says so.
TEST(ArgReader, EchoesOfLongInputAreCut) {
  // Only the first 256 bytes are echoed, followed by the total length in bytes.
  const std::string ascii(100000, 'x');
  check_table({{(R"({"k": ")" + ascii + R"("})").c_str(),
                (R"(invalid type: string ")" + std::string(256, 'x') +
                 R"x(... (cut, 100000 bytes in all)", expected uint64_t)x")
                    .c_str()}},
              [](const ArgReader& r) { return r.u64("k"); });
  // Each é is two bytes, and the 256th byte would be the first byte of one. So the cut falls at
  // 255 bytes to keep the character whole. The total is 255 + 100 × 2 = 455 bytes.
  std::string accented = std::string(255, 'x');  // then two-byte characters across the cut
  for (int i = 0; i < 100; ++i) accented += "\u00e9";
  check_table({{(R"({"k": ")" + accented + R"("})").c_str(),
                (R"(invalid type: string ")" + std::string(255, 'x') +
                 R"x(... (cut, 455 bytes in all)", expected uint64_t)x")
                    .c_str()}},
              [](const ArgReader& r) { return r.u64("k"); });
  // Input under the limit is echoed unchanged.
  EXPECT_EQ(cut_echo("short"), "short");
}

// Channel kinds match case-sensitively, so "TCP-server" is an unknown variant.
TEST(ArgReader, ChannelKinds) {
  check_table(
      {
          {R"({"k": "tcp-server"})", "ok"},
          {R"({"k": "TCP-server"})",
           "unknown variant `TCP-server`, expected one of `serial`, `tcp-client`, `tcp-server`, "
           "`udp`"},
          {R"({"k": 1})", "invalid type: integer `1`, expected a channel kind"},
          {R"({})", "command send_bytes missing required key k"},
      },
      [](const ArgReader& r) { return r.channel_kind("k"); });
}

// Each name listed must be found under that exact name, and exactly 6 of them must run inline.
// Near misses in case, spacing, spelling, a prefix or an empty name must find nothing.
TEST(Commands, NamesMatchExactlyAndOnlyWhole) {
  const std::vector<std::string_view> names = {
      "open_channel",     "close_channel",      "send_bytes",          "disconnect_client",
      "start_loop_send",  "stop_loop_send",     "start_sequence_send", "send_file",
      "cancel_file",      "channel_local_addr", "write_text_file",     "read_text_file",
      "compute_checksum", "list_serial_ports",  "export_pcap",         "update_check",
      "update_download",  "update_apply",       "update_reveal",       "update_open",
      "update_platform"};
  int inline_count = 0;
  for (const std::string_view name : names) {
    const Command* command = find_command(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command->name, name);
    inline_count += command->runs_inline() ? 1 : 0;
  }
  EXPECT_EQ(inline_count, 6);
  for (std::string_view near :
       {"Send_bytes", "send_bytes ", " send_bytes", "send_byte", "send_bytess", "SEND_BYTES",
        "send-bytes", "", "update", "plugin:dialog|open"}) {
    EXPECT_FALSE(find_command(near)) << near;
  }
  EXPECT_EQ(command_not_found("Send_bytes"), "Command Send_bytes not found");
}

}  // namespace
}  // namespace nuvex::backend
