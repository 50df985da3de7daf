/*
 * Tests Filter's directive syntax and matching. Covered: bare levels in any letter case, numeric
 * levels 0 to 5, bare targets, target=level, spaces, empty entries and span brackets. A text
 * holding any bad directive is rejected whole. from_env falls back to the nuvex=info default for
 * unset, unparsable or non-UTF-8 text, but keeps an empty text as no directives. Also checked:
 * longest-target matching and max_level.
 */
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nuvex/log/filter.hpp>
#include <nuvex/test_support/assert_has_value.hpp>
#include <nuvex/test_support/env.hpp>

namespace nuvex::log {

// Readable failure messages for directive lists.
void PrintTo(const Directive& d, std::ostream* out) {
  *out << "{\"" << d.target << "\", " << static_cast<int>(d.level)
       << (d.has_span_filter ? ", span}" : "}");
}

namespace {

// Goes through from_env, so bad text yields the default list rather than no value.
std::vector<Directive> directives_of(const char* raw) { return Filter::from_env(raw).directives(); }

// The fallback from_env returns: INFO and above for targets starting with nuvex.
const std::vector<Directive> kDefault{{"nuvex", Level::info, false}};

TEST(Filter, ValidDirectivesParseToTheirMeaning) {
  struct Case {
    const char* text;
    std::vector<Directive> expected;
  };
  // A bare target gets trace, a bare level gets the empty target, and numbers map 0 to off, 1 to
  // error, 3 to info and 5 to trace; empty and comma-only texts give no directives.
  const Case cases[] = {
      {"info", {{"", Level::info, false}}},
      {"INFO", {{"", Level::info, false}}},
      {"Warn", {{"", Level::warn, false}}},
      {"dEbUg", {{"", Level::debug, false}}},
      {"off", {{"", Level::off, false}}},
      {"0", {{"", Level::off, false}}},
      {"1", {{"", Level::error, false}}},
      {"5", {{"", Level::trace, false}}},
      {"nuvex", {{"nuvex", Level::trace, false}}},
      {"nuvex=info", {{"nuvex", Level::info, false}}},
      {"nuvex_transport::serial=DEBUG", {{"nuvex_transport::serial", Level::debug, false}}},
      {"nuvex=3", {{"nuvex", Level::info, false}}},
      {"nuvex=OFF", {{"nuvex", Level::off, false}}},
      {" nuvex = warn ", {{"nuvex", Level::warn, false}}},
      {"a=info,,b=debug,", {{"a", Level::info, false}, {"b", Level::debug, false}}},
      {"nuvex[conn]=debug", {{"nuvex", Level::debug, true}}},
      {"[conn]", {{"", Level::trace, true}}},
      {"nuvex[{id=5}]", {{"nuvex", Level::trace, true}}},
      {"nuvex[conn{id}]=2", {{"nuvex", Level::warn, true}}},
      {"", {}},
      {",,,", {}},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.text);
    ASSERT_HAS_VALUE(filter) << c.text;
    EXPECT_EQ(filter->directives(), c.expected) << c.text;
  }
}

// One bad entry spoils the whole text; "info,nuvex=loud" is refused although its first directive
// is fine.
TEST(Filter, InvalidDirectivesAreRejectedWhole) {
  const char* cases[] = {
      "nuvex=verbose", "nuvex=6",         "nuvex=-1",
      "nuvex=",        "=info",           "nuvex=info=debug",
      "a b",           "nuvex{x}",        "nuvex[",
      "nuvex[]",       "nuvex[conn]x",    "nuvex[conn]=loud",
      "nuvex[{}]",     "info,nuvex=loud", "nuvex=info,,nuvex=6",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
    // The environment reader falls back to the default for the same value.
    EXPECT_EQ(directives_of(text), kDefault) << text;
  }
}

TEST(Filter, EnvironmentFallBacks) {
  // Unset falls back to the default; the non-UTF-8 cases below fall back the same way.
  EXPECT_EQ(directives_of(nullptr), kDefault);            // unset
  EXPECT_EQ(directives_of("nuvex=debug\xff"), kDefault);  // not UTF-8
  EXPECT_EQ(directives_of("\xc0\xaf"), kDefault);         // overlong form is not UTF-8 either
  // Empty differs from unset: it is kept as no directives, so nothing passes.
  EXPECT_TRUE(directives_of("").empty());                 // empty: nothing passes
  EXPECT_TRUE(directives_of(",,").empty());               // only commas: the same
  EXPECT_EQ(directives_of("nuvex=debug"), (std::vector<Directive>{{"nuvex", Level::debug, false}}));
  // With no directives the filter enables no level at all.
  EXPECT_EQ(Filter::from_env("").max_level(), Level::off);

  {
    // The override holds only inside this block; after it the variable is unset for the default
    // check.
    const test_support::EnvOverride filter(kFilterEnvVar, "gtk=warn");
    EXPECT_EQ(Filter::from_environment().directives(),
              (std::vector<Directive>{{"gtk", Level::warn, false}}));
  }
  const test_support::EnvOverride unset(kFilterEnvVar, std::nullopt);
  EXPECT_EQ(Filter::from_environment().directives(), kDefault);
}

// A directive's target matches as a prefix of the event's target, and the longest matching prefix
// decides the level.
TEST(Filter, LongestMatchingTargetDecides) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool passes;
  };
  const Case cases[] = {
      // The default enables INFO and above of the program's own targets, nothing else.
      {"nuvex=info", "nuvex_debug_app", Level::info, true},
      {"nuvex=info", "nuvex_debug_core::manager", Level::warn, true},
      {"nuvex=info", "nuvex_transport::serial", Level::error, true},
      {"nuvex=info", "nuvex_transport::stream", Level::info, true},
      {"nuvex=info", "nuvex_capture::pcap", Level::info, true},
      {"nuvex=info", "nuvex_update::desktop", Level::info, true},
      {"nuvex=info", "nuvex_transport::serial", Level::debug, false},
      {"nuvex=info", "GLib-GIO", Level::error, false},
      {"nuvex=info", "nuve", Level::error, false},
      // The longest target wins, even when it is quieter, whatever the order.
      {"nuvex=info,nuvex_transport=debug,nuvex_transport::serial=error", "nuvex_transport::serial",
       Level::warn, false},
      {"nuvex_transport::serial=error,nuvex_transport=debug,nuvex=info", "nuvex_transport::serial",
       Level::warn, false},
      {"nuvex=info,nuvex_transport=debug", "nuvex_transport::stream", Level::debug, true},
      {"nuvex=info,nuvex_transport=debug", "nuvex_debug_app", Level::debug, false},
      {"nuvex=debug", "nuvex_transport::serial", Level::debug, true},
      // A bare level covers every target; a target directive beats it.
      {"debug", "WebKit", Level::debug, true},
      {"debug", "WebKit", Level::trace, false},
      {"warn,nuvex=off", "nuvex_debug_app", Level::error, false},
      {"warn,nuvex=off", "GLib", Level::warn, true},
      // A bare target enables every level for it.
      {"nuvex_capture", "nuvex_capture::pcap", Level::trace, true},
      {"nuvex_capture", "nuvex_debug_app", Level::error, false},
      // Equal targets: the later directive wins.
      {"info,debug", "x", Level::debug, true},
      {"nuvex=debug,nuvex=warn", "nuvex_debug_app", Level::info, false},
      // Span directives parse but enable nothing.
      {"nuvex[conn]=trace", "nuvex_debug_app", Level::error, false},
      {"[conn],nuvex=info", "nuvex_debug_app", Level::debug, false},
      // No directive, nothing passes.
      {"", "nuvex_debug_app", Level::error, false},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_HAS_VALUE(filter) << c.filter;
    // For example, "nuvex" covers "nuvex_transport::serial", but a target shorter than the
    // directive, like "nuve", is never matched.
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << c.filter << " / " << c.target << " / " << static_cast<int>(c.level);
  }
}

// Span directives do not count: "nuvex[x]=trace,warn" gives warn, not trace.
TEST(Filter, MaxLevelIsTheMostVerboseEnabledLevel) {
  struct Case {
    const char* filter;
    Level max;
  };
  const Case cases[] = {
      {"nuvex=info,gtk=warn", Level::info},
      {"nuvex", Level::trace},
      {"nuvex[x]=trace,warn", Level::warn},
      {"off", Level::off},
      {"", Level::off},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_HAS_VALUE(filter) << c.filter;
    EXPECT_EQ(filter->max_level(), c.max) << c.filter;
  }
}

}  // namespace
}  // namespace nuvex::log
