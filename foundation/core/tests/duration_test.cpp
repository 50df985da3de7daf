/*
 * Tests the duration formatter and the millisecond converter. Rows of nanosecond values show that
 * format_duration picks the largest unit the value reaches. They also show it prints the fraction
 * without trailing zeros. A seconds-plus-nanoseconds form is checked up to the full unsigned
 * seconds range. saturating_milliseconds is checked to clamp at max_duration and to stay addable
 * to a clock reading.
 */
#include <nuvex/core/duration.hpp>

#include <gtest/gtest.h>

#include <cstdint>

namespace nuvex::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FormatDuration, PicksTheLargestUnitAndKeepsEveryDigitOfTheFraction) {
  struct Case {
    nanoseconds value;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {250us, "250\u00B5s"},
      {999999ns, "999.999\u00B5s"},
      {1ms, "1ms"},
      {1ms + 1ns, "1.000001ms"},
      {100ms, "100ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {1s + 1ns, "1.000000001s"},
      {1s + 120ms, "1.12s"},
      {3600s, "3600s"},
      {nanoseconds::max(), "9223372036.854775807s"},
      {-1500ms, "-1.5s"},
      {nanoseconds::min(), "-9223372036.854775808s"},
  };
  // The raw nanosecond count is streamed into each failure so the failing row can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(c.value), c.text) << c.value.count() << "ns";
  }
}

TEST(FormatDuration, SecondsAndNanosFormHoldsTheWholeUnsignedRange) {
  EXPECT_EQ(format_duration(UINT64_MAX, 999'999'999), "18446744073709551615.999999999s");
  EXPECT_EQ(format_duration(0, 250'000), "250\u00B5s");
  // 1'500'000'000 ns carries one whole second: 0 s plus 1.5 s.
  EXPECT_EQ(format_duration(0, 1'500'000'000), "1.5s");  // whole seconds carry over
  // Adding the carried two seconds to UINT64_MAX seconds still prints UINT64_MAX seconds with no
  // fraction.
  EXPECT_EQ(format_duration(UINT64_MAX, 2'000'000'000), "18446744073709551615s");
}

TEST(SaturatingMilliseconds, NeverOverflowsAndKeepsDeadlinesAddable) {
  EXPECT_EQ(saturating_milliseconds(0), 0ns);
  EXPECT_EQ(saturating_milliseconds(250), 250ms);
  EXPECT_EQ(saturating_milliseconds(UINT64_MAX), max_duration);
  EXPECT_EQ(saturating_milliseconds(9'223'372'036'854), max_duration);  // ms * 1e6 overflows
  // A saturated time-out still gives a deadline in the future instead of wrapping around.
  const auto now = std::chrono::steady_clock::now();
  // A clock reading plus max_duration is expected to compare greater, so max_duration leaves
  // headroom below the clock's limit.
  EXPECT_GT(now + saturating_milliseconds(UINT64_MAX), now);
}

}  // namespace
}  // namespace nuvex::core
