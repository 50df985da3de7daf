#pragma once
// Serial transport: opens a serial device named by a serial endpoint, configures its line, and
// reads, writes, drives RTS, drains and closes it. Every operation of one port runs under the
// port's single asynchronous lock, so reads, writes and the close-time drain never overlap.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio.hpp>

#include <nuvex/base/expected.hpp>
#include <nuvex/core/core_error.hpp>
#include <nuvex/core/endpoint.hpp>
#include <nuvex/core/options.hpp>
#include <nuvex/runtime/async_mutex.hpp>
#include <nuvex/transport/serial_sys.hpp>
#include <nuvex/transport/stats.hpp>

namespace nuvex::capture {
class CaptureHub;
}

namespace nuvex::transport {

/// What a caller may change about how a port is opened; the defaults are the program's.
struct SerialOpenOptions {
  /// The descriptor calls; null means the real ones (tests pass their own).
  std::shared_ptr<SerialSys> sys;
  /// How long close waits for the output to drain before it discards what is left.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(3);
  /// RTS framing of every write (raise, write, drain, drop); no query key sets these.
  std::optional<bool> rts_toggle;
  /// Pause after raising and before dropping RTS; no query key sets it.
  std::optional<std::chrono::nanoseconds> rts_delay;
};

/// One open serial port. Shared by the receive task, the write path and close; all operations
/// may be called from any task and serialise on the port's lock.
class SerialHandle {
 public:
  /// Reads the serial parameters of `endpoint`, then opens and configures the device at its
  /// host path: InvalidConfiguration for a bad parameter, SerialOpen "open {} failed: {}" for
  /// any failure of the device. `io` runs the readiness waits; `blocking` runs the drain.
  static Expected<std::shared_ptr<SerialHandle>, core::CoreError> open(
      const core::Endpoint& endpoint, const asio::any_io_executor& io,
      asio::any_io_executor blocking, SerialOpenOptions options = {});

  SerialHandle(const SerialHandle&) = delete;
  SerialHandle& operator=(const SerialHandle&) = delete;
  /// Closes the device if close() did not.
  ~SerialHandle();

  /// Reads at least one byte into `buffer` (0 only for an empty buffer). Holds the lock while it
  /// waits, up to the read time-out (none when it is 0): SerialTimeout "read timeout after {}
  /// on {}"; ConnectionClosed "serial port {} closed" for a read of zero bytes; Io otherwise.
  /// A read whose operation is cancelled (asio cancellation slot) consumes nothing and returns
  /// Cancelled, uncounted.
  asio::awaitable<Expected<std::size_t, core::CoreError>> read(std::span<std::uint8_t> buffer);

  /// Writes one chunk: as many bytes as the device takes (waiting until it takes some), framed
  /// by RTS when the settings ask for it. Returns the count; ConnectionClosed "serial write
  /// returned 0 bytes" when the device takes none; Io on failure. An empty span writes nothing.
  asio::awaitable<Expected<std::size_t, core::CoreError>> write(
      std::span<const std::uint8_t> bytes);

  /// Raises (true) or drops (false) the RTS line; SerialConfig "set RTS on {} failed: {}".
  asio::awaitable<Expected<void, core::CoreError>> set_rts(bool level);

  /// Waits until everything written has left the output queue, at most the drain time-out.
  asio::awaitable<Expected<void, core::CoreError>> drain();

  /// Ends every pending read or write wait at once and makes later reads, writes, RTS changes
  /// and drains fail with Cancelled, without taking the port's lock; cannot be undone. Safe
  /// from any thread at any time. Call it just before close: close then never waits behind a
  /// write that flow control holds up, and still drains (bounded) and releases the device.
  void interrupt() noexcept;

  /// Drains the output (bounded: what has not left after the drain time-out is discarded),
  /// closes the capture sinks, logs "serial port closed" and releases the device. A failed
  /// drain returns Io "flush on close: {}" and keeps the device until the handle is dropped.
  /// Later operations fail with ConnectionClosed; a second close does nothing.
  asio::awaitable<Expected<void, core::CoreError>> close();

  /// The device path exactly as the endpoint wrote it (also the channel's local address).
  const std::string& port_name() const noexcept { return port_name_; }
  /// The settings the port was opened with.
  const core::SerialSettings& settings() const noexcept { return settings_; }
  /// The traffic counters.
  const TransportStats& stats() const noexcept { return stats_; }

 private:
  enum class Wait : std::uint8_t { ready, timed_out, cancelled, failed };
  enum class Drain : std::uint8_t { drained, timed_out, cancelled, failed };
  struct WaitResult {
    Wait outcome;
    std::error_code error;
  };
  struct DrainResult {
    Drain outcome;
    int error;
  };

  SerialHandle(std::string port_name, core::SerialSettings settings,
               asio::posix::stream_descriptor port, asio::posix::stream_descriptor wake,
               asio::any_io_executor blocking, SerialOpenOptions options);

  asio::awaitable<Expected<runtime::MutexGuard, core::CoreError>> take_lock(const char* operation);
  asio::awaitable<WaitResult> wait_ready(asio::posix::stream_descriptor::wait_type type,
                                         const std::chrono::steady_clock::time_point* deadline);
  asio::awaitable<DrainResult> drain_locked();
  Expected<void, core::CoreError> set_rts_locked(bool level);
  asio::awaitable<bool> pause(std::chrono::nanoseconds delay);
  asio::awaitable<Expected<std::size_t, core::CoreError>> framed_write(
      std::span<const std::uint8_t> bytes, bool toggle);
  asio::awaitable<Expected<std::size_t, core::CoreError>> write_chunk(
      std::span<const std::uint8_t> bytes);
  core::CoreError closed_error() const;
  core::CoreError cancelled_error(const char* operation) const;
  core::CoreError drain_error(const DrainResult& result) const;

  std::string port_name_;
  core::SerialSettings settings_;
  asio::posix::stream_descriptor port_;
  asio::any_io_executor blocking_;
  std::shared_ptr<SerialSys> sys_;
  std::chrono::nanoseconds drain_timeout_;
  TransportStats stats_;
  std::shared_ptr<capture::CaptureHub> capture_;  // never set in this program
  runtime::AsyncMutex lock_;
  bool closed_ = false;  // guarded by lock_
  // interrupt() makes this eventfd readable for good; every wait races it, so no wake-up is
  // lost whenever the interrupt comes. Open until the handle is destroyed.
  asio::posix::stream_descriptor wake_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace nuvex::transport
