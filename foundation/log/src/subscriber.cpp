/*
 * Holds the one process-wide subscriber (filter, sink, optional clock) behind a mutex, and
 * publishes two atomics for cheap checks: g_max_level, the most verbose level the filter can
 * enable, and g_generation, bumped on every install and uninstall. emit first compares against
 * max_level without locking, then asks the filter, then dispatch formats the line with the
 * subscriber's clock, or system time without one, and hands it to the sink. Call sites cache their
 * level in an interest word that refresh rebuilds under the same lock. Readers copy the shared
 * pointer, so a subscriber replaced during a dispatch lives until that dispatch returns.
 */
#include <mutex>
#include <string>
#include <utility>

#include <nuvex/log/format.hpp>
#include <nuvex/log/subscriber.hpp>

namespace nuvex::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<std::uint64_t> g_generation{1};
}  // namespace detail

namespace {

// The installed subscriber. Swapped rarely; readers copy the pointer under the lock.
std::mutex g_mutex;
std::shared_ptr<const Subscriber> g_subscriber;

std::shared_ptr<const Subscriber> load() {
  std::lock_guard lock(g_mutex);
  return g_subscriber;
}

void replace(std::shared_ptr<const Subscriber> next) {
  std::lock_guard lock(g_mutex);
  // Read before the move below empties next; no subscriber counts as off, so every later check
  // fails fast.
  const Level highest = next ? next->filter.max_level() : Level::off;
  g_subscriber = std::move(next);
  // Bumped under the lock, so refresh, which takes the same lock, never pairs a new generation
  // with the old subscriber.
  detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
  detail::g_max_level.store(static_cast<std::uint8_t>(highest), std::memory_order_relaxed);
}

}  // namespace

void install(Subscriber subscriber) {
  replace(std::make_shared<const Subscriber>(std::move(subscriber)));
}

void uninstall() { replace(nullptr); }

std::optional<Subscriber> current() {
  auto subscriber = load();
  if (!subscriber) return std::nullopt;
  // Returns a copy, so later changes to the caller's Subscriber never reach the installed one.
  return *subscriber;
}

Level max_level() noexcept {
  return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed));
}

bool enabled(Level level, std::string_view target) {
  // The lock-free pre-check rejects anything more verbose than every directive allows, without
  // touching the mutex.
  if (level > max_level()) return false;
  auto subscriber = load();
  return subscriber && subscriber->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (enabled(level, target)) {
    detail::dispatch(level, target, message, fields);
  }
}

namespace detail {

Level refresh(CallSite& site) noexcept {
  std::lock_guard lock(g_mutex);
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  const Level level = g_subscriber ? g_subscriber->filter.level_for(site.target) : Level::off;
  // Packs the generation above the low 8 bits and the level below; for generation 3 and a level
  // value of 4 the word is 0x304.
  site.interest.store((generation << 8) | static_cast<std::uint8_t>(level),
                      std::memory_order_release);
  return level;
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
  auto subscriber = load();
  // An installed subscriber without a sink drops the line after the filter has passed it.
  if (!subscriber || !subscriber->sink) return;
  const auto now = subscriber->clock ? subscriber->clock() : std::chrono::system_clock::now();
  std::string line;
  line.reserve(96 + message.size());
  append_line(line, now, level, target, message, fields);
  subscriber->sink->write_line(line);
}

}  // namespace detail
}  // namespace nuvex::log
