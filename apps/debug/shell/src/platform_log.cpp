/*
 * Routes every GLib log record into the app's own log. One writer, installed once, maps GLib's
 * level flags to a log level, picks the domain and message out of the record's structured fields,
 * and emits them under the platform target when the record names no domain. Fatal records are also
 * written to GLib's standard streams.
 */
#include <nuvex/shell/platform_log.hpp>

#include <nuvex/log/log.hpp>

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace nuvex::shell {
namespace {

// The most severe bit that is set wins; DEBUG, and any flags not tested here, end as debug.
log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::info;
  return log::Level::debug;
}

// A field's value as text: a negative length means NUL-terminated.
std::string_view text_of(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* chars = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(chars)
                          : std::string_view(chars, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    // If a key repeats, its last field wins.
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text_of(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text_of(fields[i]);
  }
  log::emit(level_of(flags), domain.empty() ? std::string_view(kPlatformLogTarget) : domain,
            message);
  // GLib aborts after a fatal record (an ERROR always is): its reason must not vanish behind
  // the filter.
  if ((flags & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) {
    g_log_writer_standard_streams(flags, fields, count, nullptr);
  }
  // Handled, so GLib does not write the record again itself.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_platform_logs() {
  static std::once_flag installed;
  // call_once makes repeated or concurrent calls install the writer only once.
  std::call_once(installed, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace nuvex::shell
