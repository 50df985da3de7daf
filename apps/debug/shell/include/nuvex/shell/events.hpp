#pragma once
// Pushing the backend's events to the page, with back-pressure.

#include <nuvex/runtime/main_thread_hop.hpp>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::shell {

/// True for a valid event name: not empty, only ASCII letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

/// One event as it is handed to the page.
struct PageEvent {
  std::string name;  ///< the event name
  /// The payload's JSON text, valid UTF-8; with `attached_bytes`, its byte lists are in the
  /// backend's attached form (a mark, a count and the raw bytes) in place of JSON values.
  std::string payload_json;
  /// True for received and sent data, whose byte lists are attached: the delivery moves them
  /// out of the text, and the page gets each as a Uint8Array.
  bool attached_bytes = false;
};

/// Pushes named events with JSON payloads to every listener of the page.
///
/// A copyable handle, usable from any thread inside an asio coroutine. Events reach the page in
/// deliveries: at most `deliveries_out` at a time are out with the page, and everything emitted
/// meanwhile goes in the next ones, in emission order, so a busy page gets fewer, larger
/// deliveries instead of a queue of small ones in front of the user's input; a delivery takes
/// events while it holds less than `delivery_bytes` of payload text, so none keeps the page from
/// drawing for long. Bounded: at most `max_in_flight` events are on their way (waiting for a
/// delivery, or handed to the webview and not yet taken by the page) at any moment. A further
/// emit waits until a delivery has been taken, so a slow or stalled page holds its producers back
/// (their broadcast queues lag and warn) instead of memory growing. The payload reaches the page
/// as an argument of a fixed function, never as script text. Payloads whose byte lists are
/// attached raw (received and sent data, by the backend's writer) say so, and the page gets
/// Uint8Arrays in their place.
class EventEmitter {
 public:
  /// Events on their way to the page at most (a received batch holds up to 72 KiB of data).
  static constexpr std::size_t max_in_flight = 64;
  /// A delivery takes events while their payloads hold less than this. Measured in the window
  /// at 40 MB/s: larger deliveries cost the page less per byte, but hold its frames and input
  /// back longer; with two out at once, this size takes every byte at 40 MB/s and keeps a click
  /// under 100 ms.
  static constexpr std::size_t delivery_bytes = std::size_t{256} << 10;
  /// Deliveries out with the page at once: the next waits in the web process while the page
  /// takes one, so the page is never idle for a round trip, and each stays short.
  static constexpr std::size_t deliveries_out = 2;

  /// Runs on the main thread for each delivery (events in emission order, never empty); calls
  /// `taken` once the page took them (or could not). The next delivery waits for that call.
  using Deliver = std::function<void(std::vector<PageEvent> events, std::function<void()> taken)>;

  /// An emitter posting through `hop` to `deliver`; the shell makes the real one.
  EventEmitter(std::shared_ptr<runtime::MainThreadHop> hop, Deliver deliver);

  /// Emits `payload` (strings that are not UTF-8 get U+FFFD). Returns false, without waiting,
  /// when the event was dropped: an invalid name, or the window is gone. Throws
  /// std::system_error (operation_aborted) if the waiting task is cancelled.
  asio::awaitable<bool> emit(std::string event, nlohmann::json payload) const;
  /// Emits a payload already written as JSON text (e.g. by an ordered writer, to keep key order),
  /// which must be valid UTF-8: it reaches the page unchecked. With `attached_bytes`, its byte
  /// lists are in the backend's attached form, and the page gets them as Uint8Arrays.
  asio::awaitable<bool> emit_json(std::string event, std::string payload_json,
                                  bool attached_bytes = false) const;

  /// Drops every later event at once (the shell calls it when the window closes).
  void close() const;

  /// The state the handles share (defined with the implementation).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nuvex::shell
