#pragma once
// The filter that decides which records a capture hub hands to its sinks.

#include <nuvex/runtime/async_rwlock.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace nuvex::capture {

/// Which records reach the sinks, and how much of each.
struct CaptureFilter {
  std::uint64_t max_payload = 0;  ///< longest payload handed to sinks; 0 means no limit
  bool capture_outbound = true;   ///< hand `Outbound` records to the sinks
  bool capture_inbound = true;    ///< hand `Inbound` records to the sinks

  friend bool operator==(const CaptureFilter&, const CaptureFilter&) = default;
};

/// Shared settings beside a hub: an optional filter under an asynchronous read-write lock.
/// No filter means both directions without limit.
class CaptureSettings {
 public:
  /// Settings holding `filter` (none by default).
  explicit CaptureSettings(std::optional<CaptureFilter> filter = std::nullopt) : filter_(filter) {}

  /// Replaces the filter, waiting for exclusive access.
  asio::awaitable<void> set_filter(std::optional<CaptureFilter> filter);
  /// The filter to apply now, never waiting: while a writer holds or awaits the lock, or when
  /// no filter is set, both directions without limit.
  CaptureFilter current() const;

 private:
  mutable runtime::AsyncRwLock lock_;
  std::optional<CaptureFilter> filter_;
};

}  // namespace nuvex::capture
