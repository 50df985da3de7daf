/*
 * Tests how event payloads carry raw bytes: append_base64 writes standard base64 with '=' padding,
 * and bytes_as_base64 swaps each "bytes" array of small integers in compact JSON for a base64
 * string. Anything it cannot read exactly makes it refuse the whole payload. carries_bytes picks
 * the event names whose payloads get this rewrite.
 */
#include "byte_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using nuvex::shell::detail::append_base64;
using nuvex::shell::detail::bytes_as_base64;
using nuvex::shell::detail::carries_bytes;

namespace {

std::string base64(std::vector<std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

}  // namespace

// One byte gives two symbols and "==", two bytes three symbols and "=", three bytes four symbols.
// The last case expects all 64 symbols in alphabet order.
TEST(ByteFields, Base64FollowsTheStandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
        0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
        0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
        0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf},
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64(c.bytes), c.text);
}

// Keys are found by JSON structure, not by text: "bytes" inside a string (even after escaped
// quotes or a trailing escaped backslash) or as a value is left alone. Every nested frame is
// rewritten, and an empty list becomes "".
TEST(ByteFields, RewritesEveryByteListAndNothingElse) {
  struct Case {
    const char* what;
    std::string json;
    std::string rewritten;
  };
  const Case cases[] = {
      {"a sent chunk", R"({"channelId":1,"atMs":5,"peer":"127.0.0.1:9","bytes":[104,105]})",
       R"({"channelId":1,"atMs":5,"peer":"127.0.0.1:9","bytes":"aGk="})"},
      {"every frame of a batch",
       R"({"channelId":2,"frames":[{"atMs":1,"peer":null,"bytes":[0]},{"atMs":2,"peer":null,"bytes":[]}]})",
       R"({"channelId":2,"frames":[{"atMs":1,"peer":null,"bytes":"AA=="},{"atMs":2,"peer":null,"bytes":""}]})"},
      {"a peer that looks like the key stays text", R"({"peer":"\"bytes\":[1]","bytes":[255]})",
       R"({"peer":"\"bytes\":[1]","bytes":"/w=="})"},
      {"a peer ending in a backslash", R"({"peer":"a\\","bytes":[1,2,3]})",
       R"({"peer":"a\\","bytes":"AQID"})"},
      {"a value named bytes is no key", R"({"x":"bytes","y":[1]})", R"({"x":"bytes","y":[1]})"},
      {"non-ASCII text is kept byte for byte", "{\"peer\":\"\xc3\xa9\",\"bytes\":[1]}",
       "{\"peer\":\"\xc3\xa9\",\"bytes\":\"AQ==\"}"},
      {"no byte list at all", R"({"channelId":1,"state":"open"})",
       R"({"channelId":1,"state":"open"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_as_base64(c.json), std::optional<std::string>(c.rewritten)) << c.what;
  }
}

// Values above 255, leading zeros, spaces, signs, fractions, stray commas, strings, nested lists
// and unterminated lists or strings all give nullopt rather than a partial rewrite.
TEST(ByteFields, LeavesPayloadsOutsideTheCompactFormAlone) {
  const char* refused[] = {
      R"({"bytes":[256]})", R"({"bytes":[1000]})", R"({"bytes":[01]})", R"({"bytes":[1, 2]})",
      R"({"bytes":[-1]})",  R"({"bytes":[1.5]})",  R"({"bytes":[1,]})", R"({"bytes":[,1]})",
      R"({"bytes":["a"]})", R"({"bytes":[1)",      R"({"peer":"open)",  R"({"bytes":[[1]]})",
  };
  for (const char* json : refused) EXPECT_EQ(bytes_as_base64(json), std::nullopt) << json;
}

// Names must match exactly: "debug:rx2" shares a prefix with "debug:rx" yet carries no bytes.
TEST(ByteFields, OnlyDataEventsCarryBytes) {
  EXPECT_TRUE(carries_bytes("debug:rx"));
  EXPECT_TRUE(carries_bytes("debug:tx"));
  for (const char* other :
       {"debug:state", "debug:peer", "debug:progress", "update:progress", "debug:rx2"}) {
    EXPECT_FALSE(carries_bytes(other)) << other;
  }
}
