/*
 * Checks formatted lines byte for byte. A line is a UTC timestamp with microseconds rounded down,
 * a five-character level label, "target: message", then name=value fields. Numbers and flags print
 * bare; text is quoted and escaped; display and err are unquoted but still escaped. Control
 * characters are escaped, so no message can start a new line. Values longer than kMaxValueBytes
 * are cut, followed by an ellipsis and their full byte length. The fixture installs a fixed clock
 * and an in-memory sink for the macro tests.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <nuvex/log/format.hpp>
#include <nuvex/log/log.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

namespace nuvex::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-03-05 07:08:09.012345 UTC; every line in LinesAreByteExact starts with this stamp.
constexpr auto kWhen = sys_days{2024y / 3 / 5} + 7h + 8min + 9s + 12345us;

// Installs a trace filter, an in-memory sink and a fixed clock.
class FixedClockLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto filter = Filter::parse("trace");
    ASSERT_HAS_VALUE(filter);
    // A fixed clock makes the timestamps reproducible; the lambda replaces system time in
    // dispatch.
    install(Subscriber{std::move(*filter), sink_, [] { return kWhen; }});
  }
  void TearDown() override { uninstall(); }
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

TEST_F(FixedClockLog, LinesAreByteExact) {
  NUVEX_WARN("nuvex_debug_app", "debug event receiver lagged", num("skipped", 5));
  // A preformatted message is printed as given, without quotes.
  NUVEX_INFO("nuvex_debug_app", fmt::format("logging to {}", "/tmp/nuvex-debug.log"));
  NUVEX_ERROR("nuvex_capture::pcap", "pcap write failed", num("channel_id", std::uint64_t{7}),
              num("delta", -3), num("ratio", 1.5), flag("open", false), text("peer", "10.0.0.1:80"),
              display("path", "/var/tmp/a b.pcap"),
              err("error", "No space left on device (os error 28)"));
  NUVEX_DEBUG("nuvex_transport::serial", "setting RTS pin", flag("level", true));
  // The largest 64-bit unsigned value prints in full as 18446744073709551615.
  NUVEX_TRACE("nuvex_transport::stream", "read",
              num("max", std::numeric_limits<std::uint64_t>::max()));

  const std::vector<std::string> expected{
      "2024-03-05T07:08:09.012345Z  WARN nuvex_debug_app: debug event receiver lagged skipped=5\n",
      "2024-03-05T07:08:09.012345Z  INFO nuvex_debug_app: logging to /tmp/nuvex-debug.log\n",
      ("2024-03-05T07:08:09.012345Z ERROR nuvex_capture::pcap: pcap write failed channel_id=7 "
       "delta=-3 ratio=1.5 open=false peer=\"10.0.0.1:80\" path=/var/tmp/a b.pcap "
       "error=No space left on device (os error 28)\n"),
      "2024-03-05T07:08:09.012345Z DEBUG nuvex_transport::serial: setting RTS pin level=true\n",
      "2024-03-05T07:08:09.012345Z TRACE nuvex_transport::stream: read max=18446744073709551615\n",
  };
  EXPECT_EQ(sink_->lines(), expected);
}

// Rounding is toward the past: 999ns gives .000000, and 1ns before the epoch gives
// 1969-12-31T23:59:59.999999, not the epoch.
TEST(Timestamp, IsUtcWithMicrosecondsRoundedDown) {
  struct Case {
    system_clock::time_point when;
    const char* expected;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point{} + 999ns, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999999Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999999Z"},
      {sys_days{2038y / 1 / 19} + 3h + 14min + 8s, "2038-01-19T03:14:08.000000Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_timestamp(out, time_point_cast<system_clock::duration>(c.when));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(Escaping, TextIsQuotedAndEscapedDisplayIsNot) {
  struct Case {
    const char* value;
    const char* as_text;
    const char* as_display;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "plain"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")", R"(say "hi" \o/)"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"(a\nb\rc\td)"},
      {"\x1b[31mred", R"("\u{1b}[31mred")", R"(\u{1b}[31mred)"},
      {"del\x7f", R"("del\u{7f}")", R"(del\u{7f})"},
      {"c1\xc2\x9b", R"("c1\u{9b}")", R"(c1\u{9b})"},
      {"250\xc2\xb5s \xe2\x82\xac", "\"250\xc2\xb5s \xe2\x82\xac\"", "250\xc2\xb5s \xe2\x82\xac"},
      {"bad\xff", "\"bad\xef\xbf\xbd\"", "bad\xef\xbf\xbd"},
      {"", "\"\"", ""},
  };
  const auto when = system_clock::time_point{};
  for (const Case& c : cases) {
    const std::string prefix = "1970-01-01T00:00:00.000000Z  INFO t: m v=";
    EXPECT_EQ(format_line(when, Level::info, "t", "m", {text("v", c.value)}),
              prefix + c.as_text + "\n");
    EXPECT_EQ(format_line(when, Level::info, "t", "m", {display("v", c.value)}),
              prefix + c.as_display + "\n");
  }
  // The length-3 constructor keeps the embedded NUL, which prints as \0.
  const std::string nul("a\0b", 3);
  EXPECT_EQ(format_line(when, Level::info, "t", "m", {text("v", nul)}),
            "1970-01-01T00:00:00.000000Z  INFO t: m v=\"a\\0b\"\n");
}

// kMaxValueBytes is 1024 here. A value of 1025 bytes keeps its first 1024, closes the quote, then
// adds the ellipsis and "(1025 bytes)".
TEST(LongValues, AreCutAtOneKibibyteWithTheirLength) {
  const std::string kib(kMaxValueBytes, 'a');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  std::string escaped_newlines;
  for (std::size_t i = 0; i < kMaxValueBytes; ++i) escaped_newlines += "\\n";
  struct Case {
    const char* name;
    std::string value;
    std::string as_text;
    std::string as_display;
  };
  // 1023 'a' plus the three-byte character make 1026 bytes; the character would end past byte
  // 1024, so it is dropped whole. The bound counts value bytes, so 1024 newlines escape to 2048
  // characters uncut.
  const Case cases[] = {
      {"at the bound: whole", kib, '"' + kib + '"', kib},
      {"one byte more: cut", kib + "b", '"' + kib + "\"\u2026 (1025 bytes)",
       kib + "\u2026 (1025 bytes)"},
      {"a character across the bound stays whole or goes",
       std::string(kMaxValueBytes - 1, 'a') + euro,
       '"' + std::string(kMaxValueBytes - 1, 'a') + "\"\u2026 (1026 bytes)",
       std::string(kMaxValueBytes - 1, 'a') + "\u2026 (1026 bytes)"},
      {"escapes are counted on the value, not the line", std::string(kMaxValueBytes, '\n'),
       '"' + escaped_newlines + '"', escaped_newlines},
  };
  const auto when = system_clock::time_point{};
  const std::string prefix = "1970-01-01T00:00:00.000000Z  INFO t: m v=";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(when, Level::info, "t", "m", {text("v", c.value)}),
              prefix + c.as_text + "\n");
    EXPECT_EQ(format_line(when, Level::info, "t", "m", {display("v", c.value)}),
              prefix + c.as_display + "\n");
  }
  // A message from a platform component is bounded the same way.
  EXPECT_EQ(format_line(when, Level::warn, "Gtk", std::string(5000, 'm')),
            "1970-01-01T00:00:00.000000Z  WARN Gtk: " + std::string(kMaxValueBytes, 'm') +
                "\u2026 (5000 bytes)\n");
}

// The newline in the message is escaped, so the forged stamp stays on the same line.
TEST(Escaping, MessageCannotForgeASecondLine) {
  const std::string line = format_line(system_clock::time_point{}, Level::warn, "nuvex_debug_app",
                                       "peer said hi\n1970-01-01T00:00:00.000000Z ERROR forged: x");
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000000Z  WARN nuvex_debug_app: peer said hi\\n"
            "1970-01-01T00:00:00.000000Z ERROR forged: x\n");
}

}  // namespace
}  // namespace nuvex::log
