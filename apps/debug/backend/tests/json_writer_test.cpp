/*
 * Checks what the backend writes as JSON. json_string must escape text and replace ill-formed
 * UTF-8 with one replacement per maximal subpart. append_json_bytes must write decimal and padded
 * base64, and must read back whole at every length. JsonWriter must place commas across nesting,
 * and the payload builders must be byte exact for each debug_core event in the three BytesForm
 * forms. nlohmann-json and the local from_base64 check what is written without relying on the
 * writer itself.
 */
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/payloads.hpp>
#include <nuvex/base/utf8.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuvex::backend {
namespace {

using namespace std::string_literals;
using debug_core::ChannelState;

TEST(JsonString, EscapesAndReplacesIllFormedUtf8) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f"s + "\0"s, R"("\u0001\u001f\u0000")"},
      {"/ and \x7f stay", "\"/ and \x7f stay\""},
      {"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},                                  // never a lead byte
      {"a\xC3", "\"a\xEF\xBF\xBD\""},                                // cut at the end
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong: two subparts
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE4\xB8x", "\"\xEF\xBF\xBDx\""},                            // one maximal subpart, then x
      {"\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The case index tells which row failed.
    EXPECT_EQ(json_string(c.input), c.expected) << "case " << i;
    // Whatever went in, what comes out is JSON a strict reader accepts.
    EXPECT_TRUE(nlohmann::json::accept(json_string(c.input)));
    // Replacement guarantees valid UTF-8 output even for input that is not.
    EXPECT_TRUE(base::is_valid_utf8(json_string(c.input)));
  }
}

TEST(JsonBytes, WritesEveryByteValueInDecimal) {
  // Every value from 0 to 255, each once, in order.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  std::string out;
  append_json_bytes(out, all);
  const auto parsed = nlohmann::json::parse(out);
  ASSERT_EQ(parsed.size(), 256U);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(parsed[static_cast<std::size_t>(i)], i);

  std::string small = "x";
  append_json_bytes(small, std::vector<std::uint8_t>{0, 255, 10});
  // An empty span appends "[]", so an empty list is still valid JSON.
  append_json_bytes(small, {});
  // Each call appends after what is already there and replaces nothing.
  EXPECT_EQ(small, "x[0,255,10][]");
}

TEST(JsonBytes, Base64FollowsTheStandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Lengths 0 to 3 show the padding rule: one leftover byte gives "==", two give "=", and three
  // give none.
  const Case cases[] = {
      {{}, R"("")"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, R"("Zm9vYmFy")"},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
        0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
        0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
        0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf},
       R"("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")"},
  };
  for (const Case& c : cases) {
    std::string out = "x";  // appended after what is there
    append_json_bytes(out, c.bytes, BytesForm::base64);
    EXPECT_EQ(out, "x" + c.text);
  }
}

// The bytes as a base64 reader sees them; nothing for text that is not base64.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Padded base64 always comes in groups of four characters, so any other length is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "=" is allowed only in the last two positions. In "Zg==", the "=" at i = 2 satisfies 2 + 2
    // >= 4 and returns the bytes decoded so far.
    if (text[i] == '=') return i + 2 >= text.size() ? std::optional(bytes) : std::nullopt;
    const std::size_t digit = alphabet.find(text[i]);
    if (digit == std::string_view::npos) return std::nullopt;
    // Each digit adds 6 bits, and once 8 or more are held the top 8 form a byte. For "Zg": Z = 25
    // and g = 32, so bits = 25 << 6 | 32 = 1632 with 12 held, and 1632 >> 4 = 102, which is 'f'.
    bits = bits << 6 | static_cast<std::uint32_t>(digit);
    held += 6;
    // bits is never masked; the cast keeps only bits held to held + 7, so older bits lost to
    // overflow never matter.
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return bytes;
}

// Long data is written in pieces: every length around a piece's edge reads back whole.
TEST(JsonBytes, LongDataReadsBackWholeInEitherForm) {
  std::vector<std::uint8_t> data(7000);
  // i * 131 + 7 wraps modulo 256 into a varied pattern, so a piece written twice or out of order
  // would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (const std::size_t length :
       {std::size_t{1535}, std::size_t{1536}, std::size_t{1537}, std::size_t{3073}, data.size()}) {
    const std::span<const std::uint8_t> values(data.data(), length);
    std::string decimal;
    append_json_bytes(decimal, values, BytesForm::decimal);
    EXPECT_EQ(nlohmann::json::parse(decimal).get<std::vector<std::uint8_t>>(),
              std::vector<std::uint8_t>(values.begin(), values.end()))
        << length;
    std::string base64;
    append_json_bytes(base64, values, BytesForm::base64);
    // There are always at least the two quotes, even for empty data.
    ASSERT_GE(base64.size(), 2U);
    ASSERT_EQ(base64.front(), '"');
    ASSERT_EQ(base64.back(), '"');
    // The quotes are stripped before decoding.
    EXPECT_EQ(from_base64(std::string_view(base64).substr(1, base64.size() - 2)),
              std::optional(std::vector<std::uint8_t>(values.begin(), values.end())))
        << length;
  }
}

// Commas go between siblings at every nesting level, never right after a key and never before a
// closing bracket.
TEST(JsonWriter, PlacesCommasAcrossNesting) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("a");
  json.begin_array();
  // The largest uint64_t is written in full as an integer, not as a floating value.
  json.number(std::numeric_limits<std::uint64_t>::max());
  json.begin_object();
  json.end_object();
  json.null();
  json.end_array();
  json.key("b");
  json.boolean(false);
  json.key("c");
  // raw puts its text in verbatim as one value, and the following comma logic still treats it as a
  // sibling.
  json.raw(R"({"x":1})");
  json.end_object();
  EXPECT_EQ(out, R"({"a":[18446744073709551615,{},null],"b":false,"c":{"x":1}})");
}

TEST(Payloads, AreByteExactForEveryKind) {
  // Channel 7 carries two frames; the second has no peer and no bytes.
  debug_core::RxBatchEvent rx{7,
                              {{1700000000123, "10.0.0.2:5000", {0, 255}}, {5, std::nullopt, {}}}};
  EXPECT_EQ(
      rx_payload(rx, BytesForm::decimal),
      R"({"channelId":7,"frames":[{"atMs":1700000000123,"peer":"10.0.0.2:5000","bytes":[0,255]},)"
      R"({"atMs":5,"peer":null,"bytes":[]}]})");
  EXPECT_EQ(
      rx_payload(rx, BytesForm::base64),
      R"({"channelId":7,"frames":[{"atMs":1700000000123,"peer":"10.0.0.2:5000","bytes":"AP8="},)"
      R"({"atMs":5,"peer":null,"bytes":""}]})");
  // The window's form: a NUL, the count in four bytes (little-endian) and the bytes as they are.
  EXPECT_EQ(rx_payload(rx, BytesForm::attached),
            R"({"channelId":7,"frames":[{"atMs":1700000000123,"peer":"10.0.0.2:5000","bytes":)" +
                std::string("\0\x02\0\0\0\x00\xff", 7) + R"(},{"atMs":5,"peer":null,"bytes":)" +
                std::string(5, '\0') + "}]}");
  // 0x10203 bytes give count bytes 03 02 01 00 after the NUL, so three of the four count bytes are
  // nonzero and their order shows.
  const std::vector<std::uint8_t> long_bytes(0x10203, 7);
  EXPECT_EQ(tx_payload({1, 2, std::nullopt, long_bytes}, BytesForm::attached),
            R"({"channelId":1,"atMs":2,"peer":null,"bytes":)" + std::string("\0\x03\x02\x01\0", 5) +
                std::string(long_bytes.size(), '\x07') + "}");
  // With no frames no bytes are written, so all three forms give the same text.
  for (const BytesForm form : {BytesForm::decimal, BytesForm::base64, BytesForm::attached})
    EXPECT_EQ(rx_payload({3, {}}, form), R"({"channelId":3,"frames":[]})");

  const debug_core::TxEvent tx{std::numeric_limits<std::uint64_t>::max(), 9, std::nullopt, {65}};
  EXPECT_EQ(tx_payload(tx, BytesForm::decimal),
            R"({"channelId":18446744073709551615,"atMs":9,"peer":null,"bytes":[65]})");
  EXPECT_EQ(tx_payload(tx, BytesForm::base64),
            R"({"channelId":18446744073709551615,"atMs":9,"peer":null,"bytes":"QQ=="})");
  // A peer that looks like a byte list stays text in either form.
  EXPECT_EQ(tx_payload({1, 2, R"("bytes":[1])", {1}}, BytesForm::base64),
            R"({"channelId":1,"atMs":2,"peer":"\"bytes\":[1]","bytes":"AQ=="})");
  // Quote and backslash are escaped, and valid multi-byte UTF-8 passes through unchanged.
  EXPECT_EQ(
      tx_payload({1, 2, "say \"hi\" \\ \xE4\xB8\xAD", {}}, BytesForm::decimal),
      "{\"channelId\":1,\"atMs\":2,\"peer\":\"say \\\"hi\\\" \\\\ \xE4\xB8\xAD\",\"bytes\":[]}");

  EXPECT_EQ(state_payload({4, ChannelState::open()}), R"({"channelId":4,"state":"open"})");
  EXPECT_EQ(state_payload({4, ChannelState::closed()}), R"({"channelId":4,"state":"closed"})");
  EXPECT_EQ(state_payload({4, ChannelState::connecting()}),
            R"({"channelId":4,"state":"connecting"})");
  // Only the error state adds a "message" key.
  EXPECT_EQ(state_payload({4, ChannelState::error("connection refused")}),
            R"({"channelId":4,"state":"error","message":"connection refused"})");

  EXPECT_EQ(peer_payload({2, 11, "127.0.0.1:40000", debug_core::PeerAction::Joined}),
            R"({"channelId":2,"clientId":11,"addr":"127.0.0.1:40000","action":"joined"})");
  EXPECT_EQ(peer_payload({2, 11, "127.0.0.1:40000", debug_core::PeerAction::Left}),
            R"({"channelId":2,"clientId":11,"addr":"127.0.0.1:40000","action":"left"})");

  using debug_core::ProgressStatus;
  EXPECT_EQ(progress_payload({5, 10, 20, ProgressStatus::Running, std::nullopt}),
            R"({"channelId":5,"sentBytes":10,"totalBytes":20,"status":"running"})");
  EXPECT_EQ(
      progress_payload({5, 0, 20, ProgressStatus::Error, "invalid request: read file 'x' failed"}),
      R"({"channelId":5,"sentBytes":0,"totalBytes":20,"status":"error","message":"invalid request: read file 'x' failed"})");
  // The key follows the message alone, whatever the status.
  EXPECT_EQ(progress_payload({5, 20, 20, ProgressStatus::Done, "note"}),
            R"({"channelId":5,"sentBytes":20,"totalBytes":20,"status":"done","message":"note"})");
  EXPECT_EQ(progress_payload({5, 3, 20, ProgressStatus::Cancelled, std::nullopt}),
            R"({"channelId":5,"sentBytes":3,"totalBytes":20,"status":"cancelled"})");

  // A total of 0 is written as is, without being treated as unknown.
  EXPECT_EQ(update_progress_payload(100, 0), R"({"downloaded":100,"total":0})");
}

TEST(Payloads, IllFormedTextStillGivesValidJson) {
  // The two ill-formed bytes each become one replacement, so the message stays valid UTF-8 and
  // valid JSON.
  const std::string payload = state_payload({1, ChannelState::error("bad \xFF\xFE byte")});
  EXPECT_EQ(
      payload,
      "{\"channelId\":1,\"state\":\"error\",\"message\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\"}");
  EXPECT_TRUE(nlohmann::json::accept(payload));
}

}  // namespace
}  // namespace nuvex::backend
