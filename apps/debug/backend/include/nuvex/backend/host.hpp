#pragma once
// The seam between the backend and whatever hosts it: the window shell or the headless host.
//
// A host delivers every command call of the page to Backend::dispatch_command on its main
// thread, with a Responder that carries the one answer back; it hands Backend::setup_hook an
// EventSink once its event loop runs. Everything else (dialogs, the window, stdin and stdout)
// is the host's own business, so the backend needs no GTK.

#include <nuvex/backend/json_writer.hpp>

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nuvex::backend {

/// One answer to one command call, as the host passes it on.
struct Answer {
  bool ok = false;   ///< true: `text` is the JSON text of the value; false: `text` is the error
  std::string text;  ///< the JSON text of the value, or the plain error text

  friend bool operator==(const Answer&, const Answer&) = default;
};

/// Answers one command call exactly once.
///
/// A copyable handle to the call's answer slot: any copy may answer, from any thread. The first
/// answer is handed to the host's deliver function and later ones are ignored (they return
/// false). When the last copy is dropped unanswered (a task torn down at shutdown), the call is
/// answered with "command {} ended without an answer", so the page never waits for ever; that
/// late answer never throws out of the destructor. Shared by the window and the headless host.
class Responder {
 public:
  /// Receives the one answer, on the thread that answers; the host hops it where it must go.
  using Deliver = std::function<void(Answer)>;

  /// A responder for one call of `command`.
  Responder(std::string command, Deliver deliver);

  /// Answers with a value already written as JSON text.
  bool ok_json(std::string json_text) const;
  /// Answers with an error; the page's call is rejected with exactly this text.
  bool error(std::string text) const;
  /// Answers with either form.
  bool answer(Answer answer) const;

  /// True once any copy has answered.
  bool answered() const noexcept;
  /// The command being answered.
  const std::string& command() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The answer to a call whose name is no command: "Command {} not found".
std::string command_not_found(std::string_view name);

/// Hands on what a payload writer has put in `out` so far; `out` is empty afterwards.
using PayloadFlush = std::function<void(std::string& out)>;
/// Appends a payload's JSON text to `out`, calling the flush whenever `out` has grown large,
/// so a sink that writes as it goes never holds a long payload whole.
using PayloadWriter = std::function<void(std::string& out, const PayloadFlush& flush)>;

/// Where page events go: the window's event bus, or the headless host's standard output.
class EventSink {
 public:
  virtual ~EventSink() = default;

  /// The form in which this sink takes the bytes of received and sent data; the payloads are
  /// written in it once, directly.
  virtual BytesForm bytes_form() const noexcept = 0;

  /// Emits one event whose payload is JSON text. May wait while earlier events are still on
  /// their way (the host bounds them), so a stalled page holds the forwarders back and their
  /// queues lag instead of memory growing. Returns false when the event was dropped (no page,
  /// window gone). Throws only when the awaiting task is cancelled.
  virtual asio::awaitable<bool> emit(std::string event, std::string payload_json) = 0;

  /// As emit(), with a payload that `write` writes when the sink gets to it. By default it is
  /// written whole and passed to emit(); a sink may write it in pieces where it goes instead.
  virtual asio::awaitable<bool> emit_written(std::string event, PayloadWriter write);
};

}  // namespace nuvex::backend
