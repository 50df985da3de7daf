#pragma once
// The one answer to one call the page made through the bridge.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace nuvex::shell {

/// An answer as it travels back to the page.
struct Answer {
  bool ok = false;   ///< true: `text` is the JSON text of the value; false: `text` is the error
  std::string text;  ///< JSON text of the value, or the plain error text
};

/// Answers one page call exactly once.
///
/// A copyable handle to the call's answer slot: any copy may answer, from any thread. The
/// first answer is delivered and the others are ignored (they return false). When the last
/// copy is dropped without an answer, the call is answered with the error
/// "command {} ended without an answer", so the page's promise never hangs.
class Reply {
 public:
  /// Receives the one answer; the shell's version hops it to the main thread.
  using Deliver = std::function<void(Answer)>;

  /// A reply for the call of `command` that hands its answer to `deliver`.
  Reply(std::string command, Deliver deliver);

  /// Answers with `value`; strings that are not UTF-8 are written with U+FFFD in place.
  bool ok(const nlohmann::json& value) const;
  /// Answers with a value already written as JSON text (e.g. by an ordered writer); text that
  /// is not one JSON value answers the error "command {} answered invalid JSON" instead.
  bool ok_json(std::string json_text) const;
  /// Answers with an error; the page's promise rejects with exactly this text.
  bool error(std::string text) const;

  /// True once any copy has answered.
  bool answered() const noexcept;
  /// The name of the command being answered.
  const std::string& command() const noexcept;

 private:
  struct State;
  bool deliver(Answer answer) const;
  std::shared_ptr<State> state_;
};

}  // namespace nuvex::shell
