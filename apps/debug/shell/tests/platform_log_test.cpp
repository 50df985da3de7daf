// GLib-style records (GLib, GTK, WebKit) land in the program's log under their own domain,
// through the same filter as the program's own lines.
#include <nuvex/log/log.hpp>
#include <nuvex/shell/platform_log.hpp>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvex::shell {
namespace {

using Lines = std::vector<std::string>;

class PlatformLog : public ::testing::Test {
 protected:
  void SetUp() override { forward_platform_logs(); }
};

TEST_F(PlatformLog, EachLevelMapsOntoTheLoggerUnderItsDomain) {
  log::testing::CapturedLog capture("trace");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "critical %d", 1);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "warning %s", "two");
  g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "message");
  g_log("GLib-GIO", G_LOG_LEVEL_INFO, "info");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "debug");
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  g_log_structured("WebKit", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 3);
  EXPECT_EQ(capture.lines(), (Lines{
                                 "ERROR Gtk: critical 1",
                                 " WARN Gtk: warning two",
                                 " INFO GLib-GIO: message",
                                 " INFO GLib-GIO: info",
                                 "DEBUG WebKit: debug",
                                 " WARN glib: no domain",
                                 " WARN WebKit: structured 3",
                             }));
}

TEST_F(PlatformLog, RecordsObeyTheFilter) {
  struct Case {
    const char* filter;
    const char* domain;
    GLogLevelFlags level;
    bool written;
  };
  const Case cases[] = {
      {"nuvex=info", "Gtk", G_LOG_LEVEL_CRITICAL,
       false},  // the default lets no platform line through
      {"Gtk=warn", "Gtk", G_LOG_LEVEL_WARNING, true},
      {"Gtk=warn", "Gtk", G_LOG_LEVEL_MESSAGE, false},
      {"Gtk=warn", "GLib", G_LOG_LEVEL_WARNING, false},
      {"debug", "WebKit", G_LOG_LEVEL_DEBUG, true},  // a bare level covers every target
      {"info,WebKit=error", "WebKit", G_LOG_LEVEL_WARNING, false},  // the longest target decides
      {"", "Gtk", G_LOG_LEVEL_CRITICAL, false},
  };
  for (const Case& c : cases) {
    log::testing::CapturedLog capture(c.filter);
    g_log(c.domain, c.level, "record");
    EXPECT_EQ(capture.lines().size(), c.written ? 1U : 0U)
        << "filter '" << c.filter << "', " << c.domain;
  }
}

// GLib ends the process after an ERROR record: its reason reaches standard error even when the
// filter keeps it out of the log.
TEST_F(PlatformLog, AFatalRecordStillSaysWhyOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log::testing::CapturedLog capture("nuvex=info");
        g_log("Gtk", G_LOG_LEVEL_ERROR, "the display went away");
      },
      "the display went away");
}

}  // namespace
}  // namespace nuvex::shell
