#pragma once
// The process-wide subscriber: a filter in front of a formatter and a sink.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include <nuvex/log/field.hpp>
#include <nuvex/log/filter.hpp>
#include <nuvex/log/level.hpp>
#include <nuvex/log/sink.hpp>

namespace nuvex::log {

/// The wall clock used for time stamps; injectable for tests.
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// Everything that decides and writes lines.
struct Subscriber {
  Filter filter;
  std::shared_ptr<Sink> sink;
  Clock clock;  // empty: the system clock
};

/// Installs the process-wide subscriber, replacing any earlier one.
void install(Subscriber subscriber);

/// Removes the process-wide subscriber; every event is then discarded.
void uninstall();

/// The installed subscriber, if any.
std::optional<Subscriber> current();

/// The most verbose level the installed filter enables (off when none is installed).
Level max_level() noexcept;

/// Whether an event at this level and target would be written.
bool enabled(Level level, std::string_view target);

/// Logs an event whose target is only known at run time (for example a record forwarded
/// from a platform component); obeys the same filter as the macros.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

namespace detail {

/// Highest level enabled by the installed filter, read by every call site without a lock.
extern std::atomic<std::uint8_t> g_max_level;

/// Bumped on every install, so call sites recompute their cached decision.
extern std::atomic<std::uint64_t> g_generation;

/// The cached filter decision of one log macro call site.
struct CallSite {
  constexpr explicit CallSite(std::string_view t) noexcept : target(t) {}
  std::string_view target;
  std::atomic<std::uint64_t> interest{0};  // generation << 8 | level for this target
};

/// Recomputes a call site's decision for the current filter; returns the level.
Level refresh(CallSite& site) noexcept;

/// Whether a call site at this level passes; lock-free unless the filter changed.
inline bool site_enabled(CallSite& site, Level level) noexcept {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  std::uint64_t interest = site.interest.load(std::memory_order_acquire);
  auto allowed = static_cast<Level>(interest & 0xff);
  if ((interest >> 8) != g_generation.load(std::memory_order_acquire)) {
    allowed = refresh(site);
  }
  return level <= allowed;
}

/// Formats and writes an event that has passed the filter.
void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields);

/// Makes sure a macro's target is a compile-time constant.
consteval std::string_view site_target(std::string_view target) { return target; }

}  // namespace detail
}  // namespace nuvex::log
