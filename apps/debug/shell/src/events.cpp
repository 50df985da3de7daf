#include <nuvex/shell/events.hpp>

#include "json_text.hpp"

#include <nuvex/runtime/semaphore.hpp>

#include <atomic>

namespace nuvex::shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct EventEmitter::State {
  State(std::shared_ptr<runtime::MainThreadHop> main_hop, Deliver deliver_fn)
      : hop(std::move(main_hop)), deliver(std::move(deliver_fn)), in_flight(max_in_flight) {}

  std::shared_ptr<runtime::MainThreadHop> hop;
  Deliver deliver;
  runtime::Semaphore in_flight;
  std::atomic<bool> closed{false};
};

EventEmitter::EventEmitter(std::shared_ptr<runtime::MainThreadHop> hop, Deliver deliver)
    : state_(std::make_shared<State>(std::move(hop), std::move(deliver))) {}

asio::awaitable<bool> EventEmitter::emit(std::string event, nlohmann::json payload) const {
  // Written before waiting, so the caller's value can go at once.
  std::string text = detail::to_json_text(payload);
  co_return co_await emit_json(std::move(event), std::move(text));
}

asio::awaitable<bool> EventEmitter::emit_json(std::string event, std::string payload_json,
                                              bool base64_bytes) const {
  std::shared_ptr<State> state = state_;
  if (!is_valid_event_name(event) || state->closed.load()) co_return false;
  PageEvent page_event{std::move(event), std::move(payload_json), base64_bytes};
  // The permit travels with the event and returns when the page has taken it, or when the
  // event is dropped on the way (every copy of a Permit gone).
  runtime::Permit permit = co_await state->in_flight.acquire();
  if (state->closed.load()) co_return false;
  state->hop->post([state, permit, page_event = std::move(page_event)]() mutable {
    if (state->closed.load()) return;
    state->deliver(std::move(page_event), [permit]() mutable { permit.release(); });
  });
  co_return true;
}

void EventEmitter::close() const { state_->closed.store(true); }

}  // namespace nuvex::shell
