#pragma once
// Structured logging: events with a target, a level, a message and typed fields.
//
//   NUVEX_WARN("nuvex_debug_app", "debug event receiver lagged", nuvex::log::num("skipped", n));
//
// The target must be a compile-time constant. When the installed filter rejects the event,
// neither the message nor the fields are evaluated.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nuvex/log/field.hpp>
#include <nuvex/log/filter.hpp>
#include <nuvex/log/level.hpp>
#include <nuvex/log/log_file.hpp>
#include <nuvex/log/sink.hpp>
#include <nuvex/log/subscriber.hpp>

/// Logs one event at `level` (a nuvex::log::Level) if the filter lets it through.
#define NUVEX_LOG_EVENT(nuvex_level_, nuvex_target_, nuvex_message_, ...)           \
  do {                                                                              \
    static ::nuvex::log::detail::CallSite nuvex_log_call_site_{                     \
        ::nuvex::log::detail::site_target(nuvex_target_)};                          \
    if (::nuvex::log::detail::site_enabled(nuvex_log_call_site_, (nuvex_level_))) { \
      ::nuvex::log::detail::dispatch((nuvex_level_), nuvex_log_call_site_.target,   \
                                     (nuvex_message_), {__VA_ARGS__});              \
    }                                                                               \
  } while (false)

/// Logs at ERROR: (target, message, fields...).
#define NUVEX_ERROR(target, message, ...) \
  NUVEX_LOG_EVENT(::nuvex::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
/// Logs at WARN: (target, message, fields...).
#define NUVEX_WARN(target, message, ...) \
  NUVEX_LOG_EVENT(::nuvex::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
/// Logs at INFO: (target, message, fields...).
#define NUVEX_INFO(target, message, ...) \
  NUVEX_LOG_EVENT(::nuvex::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
/// Logs at DEBUG: (target, message, fields...).
#define NUVEX_DEBUG(target, message, ...) \
  NUVEX_LOG_EVENT(::nuvex::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
/// Logs at TRACE: (target, message, fields...).
#define NUVEX_TRACE(target, message, ...) \
  NUVEX_LOG_EVENT(::nuvex::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)

namespace nuvex::log::testing {

/// Installs the given filter and an in-memory sink for its lifetime, then puts back
/// whatever subscriber was installed before. Throws std::invalid_argument on a bad filter.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view directives);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  /// The lines written so far, without time stamp and line feed (" WARN target: message").
  std::vector<std::string> lines() const;
  /// Forgets the lines written so far.
  void clear();

 private:
  std::shared_ptr<MemorySink> sink_;
  std::optional<Subscriber> previous_;
};

}  // namespace nuvex::log::testing
