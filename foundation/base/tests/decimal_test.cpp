/*
 * Checks parse_decimal against a table of texts and limits: an optional single plus sign, then
 * ASCII digits only, with leading zeros allowed and any value above the limit rejected. Signs,
 * spaces, separators, hex prefixes and empty text give no value.
 */
#include <nuvex/base/decimal.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nuvex::base {
namespace {

TEST(ParseDecimal, TakesAnOptionalPlusAndDigitsUpToTheLimit) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> expected;
  };
  constexpr std::uint64_t u64_max = UINT64_MAX;
  // The u64_max rows probe overflow at exactly one past the largest 64-bit value and far beyond
  // it.
  const std::vector<Case> cases = {
      {"0", u64_max, 0},
      {"+42", u64_max, 42},
      {"000123", u64_max, 123},
      {"18446744073709551615", u64_max, u64_max},
      {"18446744073709551616", u64_max, std::nullopt},
      {"99999999999999999999", u64_max, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"7", 5, std::nullopt},  // one digit already past the limit
      {"", u64_max, std::nullopt},
      {"+", u64_max, std::nullopt},
      {"++1", u64_max, std::nullopt},
      {"-1", u64_max, std::nullopt},
      {" 1", u64_max, std::nullopt},
      {"1 ", u64_max, std::nullopt},
      {"1_000", u64_max, std::nullopt},
      {"0x10", u64_max, std::nullopt},
      {"\xD9\xA1", u64_max, std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    // The streamed text and limit name the failing row, since every row runs inside this one test.
    EXPECT_EQ(parse_decimal(c.text, c.max), c.expected) << c.text << " max " << c.max;
  }
}

}  // namespace
}  // namespace nuvex::base
