/*
 * Checks that the logging macros evaluate neither message nor fields when the active filter
 * rejects an event, and that nothing is evaluated once the subscriber is uninstalled. Also checks
 * that a call site follows the filter in force at each call and that a bad filter text throws. A
 * forwarded record with a target known only at run time goes through emit() and the same filter.
 * testing::CapturedLog installs a filter, collects the formatted lines, and restores the outer
 * capture when it ends.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nuvex/log/log.hpp>

namespace nuvex::log {
namespace {

using Lines = std::vector<std::string>;

TEST(Macros, RejectedEventsEvaluateNeitherMessageNorFields) {
  testing::CapturedLog capture{"nuvex=info"};
  int evaluated = 0;
  auto message = [&] {
    ++evaluated;
    return std::string("m");
  };
  auto value = [&] {
    ++evaluated;
    return 1;
  };

  // "nuvex=info" enables info and above for targets beginning with "nuvex", as the later calls
  // show, so debug is too low here.
  NUVEX_DEBUG("nuvex_debug_app", message(), num("n", value()));  // above the highest level
  NUVEX_TRACE("other", message(), num("n", value()));
  NUVEX_INFO("other", message(), num("n", value()));  // target not enabled
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.lines().empty());

  NUVEX_INFO("nuvex_debug_app", message(), num("n", value()));
  // Two, not one: the message and the field value are each evaluated once for the accepted event.
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(capture.lines(), Lines{" INFO nuvex_debug_app: m n=1"});
}

TEST(Macros, NothingIsWrittenWithoutASubscriber) {
  uninstall();
  int evaluated = 0;
  // The comma expression increments the counter only if the macro evaluates its message.
  NUVEX_ERROR("nuvex_debug_app", (++evaluated, "m"));
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(max_level(), Level::off);
}

// One call site, logged under several filters in turn.
void log_from_one_site(int n) {
  NUVEX_DEBUG("nuvex_transport::serial", "setting RTS pin", num("n", n));
}

TEST(Macros, ACallSiteFollowsFilterChanges) {
  testing::CapturedLog outer{"nuvex=info"};
  // This debug line is below the outer capture's info level, so it is dropped.
  log_from_one_site(1);
  {
    testing::CapturedLog inner{"nuvex_transport=debug"};
    log_from_one_site(2);
    EXPECT_EQ(inner.lines(), Lines{"DEBUG nuvex_transport::serial: setting RTS pin n=2"});
  }
  // The outer capture is back, with its filter.
  log_from_one_site(3);
  NUVEX_WARN("nuvex_debug_app", "back");
  // Only the warning reaches the outer capture: the two debug calls were filtered out, and the one
  // at n=2 went to the inner capture.
  EXPECT_EQ(outer.lines(), Lines{" WARN nuvex_debug_app: back"});
}

TEST(Macros, CapturedLogRefusesABadFilter) {
  EXPECT_THROW(testing::CapturedLog{"nuvex=loud"}, std::invalid_argument);
}

TEST(Emit, ForwardedRecordsObeyTheSameFilter) {
  testing::CapturedLog capture{"nuvex=info,Gtk=warn"};
  const std::string gtk = "Gtk";  // a run-time target, as a forwarded record has
  emit(Level::warn, gtk, "theme parsing error", {text("file", "gtk.css")});
  emit(Level::info, gtk, "dropped");
  // No directive covers "WebKit", so even an error is dropped.
  emit(Level::error, "WebKit", "dropped");
  emit(Level::info, "nuvex_debug_app", "kept");
  EXPECT_EQ(capture.lines(), (Lines{" WARN Gtk: theme parsing error file=\"gtk.css\"",
                                    " INFO nuvex_debug_app: kept"}));
  // "Gtk=warn" also covers targets that begin with "Gtk".
  EXPECT_TRUE(enabled(Level::warn, "Gtk-Private"));
  EXPECT_FALSE(enabled(Level::info, "Gtk"));
}

}  // namespace
}  // namespace nuvex::log
