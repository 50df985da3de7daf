#include <nuvex/backend/args.hpp>
#include <nuvex/backend/host.hpp>

#include <fmt/format.h>

#include <atomic>

namespace nuvex::backend {

struct Responder::State {
  State(std::string command_name, Deliver deliver_fn)
      : command(std::move(command_name)), deliver(std::move(deliver_fn)) {}

  // The last copy gone without an answer still answers, so the caller never waits for ever.
  ~State() {
    if (!answered.exchange(true) && deliver) {
      try {
        deliver(Answer{false, fmt::format("command {} ended without an answer", command)});
      } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
        // the host lost this answer, and nobody is left to tell
      }
    }
  }

  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

bool Responder::answer(Answer answer) const {
  if (state_->answered.exchange(true)) return false;
  if (state_->deliver) state_->deliver(std::move(answer));
  return true;
}

bool Responder::ok_json(std::string json_text) const {
  return answer(Answer{true, std::move(json_text)});
}

bool Responder::error(std::string text) const { return answer(Answer{false, std::move(text)}); }

bool Responder::answered() const noexcept { return state_->answered.load(); }

const std::string& Responder::command() const noexcept { return state_->command; }

asio::awaitable<bool> EventSink::emit_written(std::string event, PayloadWriter write) {
  std::string payload;
  write(payload, [](std::string&) {});  // kept whole
  co_return co_await emit(std::move(event), std::move(payload));
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", cut_echo(name));
}

}  // namespace nuvex::backend
