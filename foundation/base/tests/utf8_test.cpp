/*
 * Tests the UTF-8 helpers against tables of boundary and broken byte sequences. The next_utf8 rows
 * fix the step length and validity, and the same rows also check is_valid_utf8. The utf8_lossy
 * rows count the replacements each broken piece yields. Decoding runs from both ends, encoding
 * round-trips through decode_utf8, and trimming must stop at ill-formed bytes.
 */
#include <nuvex/base/utf8.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuvex::base {
namespace {

using namespace std::string_view_literals;

// The same three bytes that utf8_lossy writes for each ill-formed piece, used to build the
// expected outputs.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Joins count copies of kFffd; a count of 0 gives an empty string.
std::string replaced(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

// Boundary sequences of the Unicode table; the ill-formed ones are overlong forms, surrogates,
// values past U+10FFFF, bytes that never start a character and truncated sequences.
TEST(Utf8Step, FollowsTheWellFormedTableAndTakesTheMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"A", 1, true},
      {"\x7F", 1, true},
      {"\xC2\x80", 2, true},
      {"\xDF\xBF", 2, true},
      {"\xE0\xA0\x80", 3, true},
      {"\xED\x9F\xBF", 3, true},
      {"\xEE\x80\x80", 3, true},
      {"\xF0\x90\x80\x80", 4, true},
      {"\xF4\x8F\xBF\xBF", 4, true},
      {"\x80", 1, false},      // continuation byte first
      {"\xC0\xAF", 1, false},  // overlong two-byte lead
      {"\xC1\xBF", 1, false},
      {"\xE0\x9F\xBF", 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", 1, false},      // surrogate
      {"\xF0\x8F\xBF\xBF", 1, false},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 1, false},
      {"\xFF", 1, false},
      {"\xE2\x82", 2, false},  // truncated at the end
      {"\xE2\x82"
       "A",
       2, false},  // broken by an ASCII byte
      {"\xF0\x9F\x98", 3, false},
      {"\xF0\x9F"
       "\xC3\xA9",
       2, false},
  };
  for (const Case& c : cases) {
    const Utf8Step step = next_utf8(c.bytes);
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(step.valid, c.valid) << testing::PrintToString(c.bytes);
    // A whole input is valid only when it is exactly one well-formed character. So "\xC0\xAF"
    // (step length 1 out of 2 bytes) and every truncated row must fail.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size())
        << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Validation, LooksAtEveryCharacter) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("good then \xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF in the middle"));
  // The sv suffix keeps the embedded NUL. A view built from a plain char pointer would end at that
  // NUL and never reach the \xFE.
  EXPECT_FALSE(is_valid_utf8("nul \0 then \xFE"sv));
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // Traced through next_utf8, "\xC0\xAF" gives two replacements: C0 is never a lead byte ({1,
  // false}), and the continuation byte after it then fails again on its own.
  const std::vector<Case> cases = {
      {"", ""},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"a\xFF"
       "b",
       "a" + replaced(1) + "b"},
      {"\xE2\x82"
       "A",
       replaced(1) + "A"},
      {"\xE2\x82", replaced(1)},
      {"\xF0\x9F\x98", replaced(1)},
      {"\xC0\xAF", replaced(2)},      // an overlong lead is one subpart, its tail another
      {"\xED\xA0\x80", replaced(3)},  // a surrogate: each byte on its own
      {"\xF4\x90\x80\x80", replaced(4)},
      {"\x80\x80x", replaced(2) + "x"},
      {"\xC3(b", replaced(1) + "(b"},
      {"ok \xF0\x9F\x98\x80 \xFF", "ok \xF0\x9F\x98\x80 " + replaced(1)},
  };
  for (const Case& c : cases) {
    const std::string out = utf8_lossy(c.input);
    EXPECT_EQ(out, c.expected) << testing::PrintToString(c.input);
    // Every output must itself be valid, so no replacement step may leave ill-formed bytes behind.
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(Utf8Decode, GivesTheCodePointOfWellFormedCharactersOnly) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> first;
    std::optional<char32_t> last;
  };
  // For "a\x80", decode_last_utf8 steps back over the continuation byte to 'a'. That decodes to
  // one byte and so does not reach the end, which makes the result empty.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {"A", U'A', U'A'},
      {"\xC3\xA9x", U'\u00E9', U'x'},
      {"x\xE3\x80\x80", U'x', U'\u3000'},
      {"\xF0\x9F\x98\x80", U'\U0001F600', U'\U0001F600'},
      {"\xC0\xA0", std::nullopt, std::nullopt},  // overlong space
      {"a\x80", U'a', std::nullopt},
      {"\x80\x80\x80\x80", std::nullopt, std::nullopt},
      {"\xE3\x80", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto first = decode_utf8(c.bytes);
    const auto last = decode_last_utf8(c.bytes);
    EXPECT_EQ(first ? std::optional(first->code) : std::nullopt, c.first)
        << testing::PrintToString(c.bytes);
    EXPECT_EQ(last ? std::optional(last->code) : std::nullopt, c.last)
        << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Encode, AppendsTheShortestForm) {
  std::string out;
  // By append_utf8's thresholds these take 1, 2, 3, 4 and 4 bytes; U+10FFFF is the highest code
  // point next_utf8 accepts.
  for (char32_t code : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    out.clear();
    append_utf8(out, code);
    const auto decoded = decode_utf8(out);
    ASSERT_HAS_VALUE(decoded) << static_cast<std::uint32_t>(code);
    EXPECT_EQ(decoded->code, code);
    // The decoded length must equal the bytes appended, so an encoder that wrote too many or too
    // few bytes fails here.
    EXPECT_EQ(decoded->length, out.size());
  }
}

TEST(TrimUnicodeSpace, TrimsWhiteSpaceAtBothEndsAndLeavesIllFormedBytes) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // " x \xff" keeps its tail because decode_last_utf8 cannot decode the final 0xFF. That ends the
  // backward loop before the space is reached.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" \t127.0.0.1:9000\r\n ", "127.0.0.1:9000"},
      {"\u00a0\u3000host:1\u2028", "host:1"},
      {"\u0085\u1680x\u205f\u202f", "x"},
      {" \u2003 ", ""},
      {"a b", "a b"},
      {"\u200b x", "\u200b x"},  // a zero width space is not White_Space
      {"\xff x", "\xff x"},
      {" x \xff", "x \xff"},
      {"\xC0\xA0x", "\xC0\xA0x"},  // an overlong space stays
      {"x\xE0\x80\xA0", "x\xE0\x80\xA0"},
      {" \xA0", "\xA0"},  // a lone continuation byte is not U+00A0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace nuvex::base
