#pragma once
// The shared registry of capture sinks that a transport reports its chunks to.

#include <nuvex/capture/sink.hpp>
#include <nuvex/runtime/async_rwlock.hpp>

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nuvex::capture {

class CaptureSettings;

/// The sinks of a hub, in registration order, under an asynchronous read-write lock. The tap
/// only tries the lock for reading, so it never waits; `close_sinks` waits for writing.
class CaptureHub {
 public:
  CaptureHub() = default;
  CaptureHub(const CaptureHub&) = delete;
  CaptureHub& operator=(const CaptureHub&) = delete;

  /// Appends `sink` under `name`, waiting for exclusive access.
  asio::awaitable<void> add_sink(std::string name, std::unique_ptr<CaptureSink> sink);

 private:
  // One registered sink; destroying the entry destroys the sink.
  struct Entry {
    std::string name;
    std::unique_ptr<CaptureSink> sink;
  };

  friend void capture_packet(const std::shared_ptr<CaptureHub>& hub,
                             const std::shared_ptr<CaptureSettings>& settings,
                             const CaptureRecord& record);
  friend asio::awaitable<void> close_sinks(std::shared_ptr<CaptureHub> hub);

  runtime::AsyncRwLock lock_;
  std::vector<Entry> entries_;
};

}  // namespace nuvex::capture
