/*
 * Gives each command call exactly one answer. Every copy of a Reply shares one State, whose atomic
 * flag lets only the first ok, ok_json or error through. When the last copy goes unanswered, the
 * State's destructor sends a failure naming the command.
 */
#include <nuvex/shell/reply.hpp>

#include "json_text.hpp"

#include <fmt/format.h>

#include <atomic>

namespace nuvex::shell {

struct Reply::State {
  State(std::string command_name, Deliver deliver_fn)
      : command(std::move(command_name)), deliver(std::move(deliver_fn)) {}

  // The last copy went away: a call nobody answered still gets exactly one answer.
  ~State() {
    // A State built with an empty deliver function has nobody to tell and sends nothing.
    if (deliver && !answered.exchange(true)) {
      deliver(Answer{false, fmt::format("command {} ended without an answer", command)});
    }
  }

  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Reply::Reply(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

bool Reply::deliver(Answer answer) const {
  // exchange both tests and claims the flag, so two threads answering at once still deliver once.
  if (state_->answered.exchange(true)) return false;
  state_->deliver(std::move(answer));
  return true;
}

bool Reply::ok(const nlohmann::json& value) const {
  if (answered()) return false;
  return deliver(Answer{true, detail::to_json_text(value)});
}

bool Reply::ok_json(std::string json_text) const {
  if (answered()) return false;
  // Invalid text still uses up the one answer, as an error naming the command.
  if (!nlohmann::json::accept(json_text)) {
    return deliver(Answer{false, fmt::format("command {} answered invalid JSON", state_->command)});
  }
  return deliver(Answer{true, std::move(json_text)});
}

bool Reply::error(std::string text) const { return deliver(Answer{false, std::move(text)}); }

bool Reply::answered() const noexcept { return state_->answered.load(); }

const std::string& Reply::command() const noexcept { return state_->command; }

}  // namespace nuvex::shell
