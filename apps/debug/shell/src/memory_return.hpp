#pragma once
// Giving back the memory a burst of traffic leaves behind.

#include <cstddef>

namespace nuvex::shell::detail {

/// Decides when the memory freed after a burst of traffic goes back to the system: once at least
/// `burst_bytes` went to the page since the last time, and a whole tick of the clock passed
/// without a delivery. The received data waiting for a slow page (up to the backend's ring of
/// 16 MiB) is freed when it drains, but the allocator keeps those pages for the next burst, and
/// the program's memory stayed as high as the burst took it. Giving them back while the traffic
/// flows would only make them be faulted in again.
class QuietRelease {
 public:
  static constexpr std::size_t burst_bytes = std::size_t{16} << 20;

  /// A delivery of `bytes` went to the page. True when the clock should start ticking.
  bool delivered(std::size_t bytes);
  /// One tick of the clock. True when the memory should go back now (nothing was delivered
  /// since the last tick); the clock then stops until the next burst.
  bool tick();
  /// True while the clock should go on ticking.
  [[nodiscard]] bool ticking() const { return ticking_; }

 private:
  std::size_t since_release_ = 0;
  bool delivered_this_tick_ = false;
  bool ticking_ = false;
};

/// Notes a delivery of `bytes` to the page (main thread only); once the traffic has been quiet for
/// a second after a burst, returns the freed memory to the system.
void note_delivered(std::size_t bytes);

}  // namespace nuvex::shell::detail
