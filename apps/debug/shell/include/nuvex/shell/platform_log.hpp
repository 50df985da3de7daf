#pragma once
// GLib, GTK and WebKit log records, taken into the program's own logger.

namespace nuvex::shell {

/// Target of a platform record that names no log domain.
inline constexpr const char* kPlatformLogTarget = "glib";

/// Routes every GLib-style log record of this process (GLib, GTK, WebKit) into the installed
/// subscriber, under the record's log domain as its target, so the same filter and line format
/// apply: ERROR and CRITICAL log as ERROR, WARNING as WARN, MESSAGE and INFO as INFO, DEBUG as
/// DEBUG. A fatal record (ERROR, or one made fatal) is also written to standard error, since the
/// process aborts after it. Call once the subscriber is installed; calls after the first do
/// nothing.
void forward_platform_logs();

}  // namespace nuvex::shell
