#include <nuvex/shell/events.hpp>

#include "json_text.hpp"

#include <nuvex/runtime/semaphore.hpp>

#include <atomic>
#include <iterator>
#include <mutex>
#include <vector>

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

// An event waiting for the next delivery, with the permit it holds until the page takes it.
struct Queued {
  PageEvent event;
  runtime::Permit permit;
};

struct EventEmitter::State {
  State(std::shared_ptr<runtime::MainThreadHop> main_hop, Deliver deliver_fn)
      : hop(std::move(main_hop)), deliver(std::move(deliver_fn)), in_flight(max_in_flight) {}

  std::shared_ptr<runtime::MainThreadHop> hop;
  Deliver deliver;
  runtime::Semaphore in_flight;
  std::atomic<bool> closed{false};

  std::mutex mutex;
  std::vector<Queued> queued;  // emitted, not yet handed to the page, in emission order
  bool posted = false;         // a turn is posted to the main thread and has taken nothing yet
  std::size_t out = 0;         // deliveries out with the page

  // Under the lock: true when a turn should be posted now, and marks it posted. One waits on
  // the main thread at a time, and it starts only while fewer than deliveries_out are out.
  bool claim_turn() {
    if (posted || queued.empty() || out >= EventEmitter::deliveries_out) return false;
    posted = true;
    return true;
  }
};

namespace {

using State = EventEmitter::State;

void start_turn(const std::shared_ptr<State>& state);

// One delivery: posted to the main thread, then out with the page until it took the events.
// A turn that ends without being passed on (the loop is over and destroyed the posted function
// or the page's callback unrun) drops what waits, so every permit comes back.
struct Turn {
  explicit Turn(std::shared_ptr<State> owner) : state(std::move(owner)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (passed_on) return;
    std::vector<Queued> dropped;
    std::lock_guard lock(state->mutex);
    dropped.swap(state->queued);
    if (is_out) {
      --state->out;
    } else {
      state->posted = false;
    }
  }

  // On the main thread, under the lock: the posted turn takes its events and is out.
  void taking() {
    state->posted = false;
    ++state->out;
    is_out = true;
  }

  // Done with this turn: the next one starts when more waits (dropped once closed).
  void next() {
    passed_on = true;
    std::vector<Queued> dropped;
    bool start = false;
    {
      std::lock_guard lock(state->mutex);
      if (is_out) {
        --state->out;
      } else {
        state->posted = false;
      }
      if (state->closed.load()) dropped.swap(state->queued);
      start = state->claim_turn();
    }
    if (start) start_turn(state);
  }

  std::shared_ptr<State> state;
  bool passed_on = false;
  bool is_out = false;
};

// On the main thread: the oldest events go to the page, up to the delivery's share of text;
// what remains goes in the next delivery, which may start at once while fewer are out.
void deliver_queued(const std::shared_ptr<Turn>& turn) {
  State& state = *turn->state;
  std::vector<Queued> taken;
  bool start_another = false;
  {
    std::lock_guard lock(state.mutex);
    // The oldest events while the delivery holds less than its share of text (one at least).
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (count < state.queued.size() && (count == 0 || bytes < EventEmitter::delivery_bytes)) {
      bytes += state.queued[count++].event.payload_json.size();
    }
    const auto end = state.queued.begin() + static_cast<std::ptrdiff_t>(count);
    taken.assign(std::make_move_iterator(state.queued.begin()), std::make_move_iterator(end));
    state.queued.erase(state.queued.begin(), end);
    if (!taken.empty() && !state.closed.load()) {
      turn->taking();
      start_another = state.claim_turn();
    }
  }
  if (taken.empty() || state.closed.load()) {
    taken.clear();
    turn->next();
    return;
  }
  if (start_another) start_turn(turn->state);
  std::vector<PageEvent> events;
  events.reserve(taken.size());
  auto permits = std::make_shared<std::vector<runtime::Permit>>();
  permits->reserve(taken.size());
  for (Queued& q : taken) {
    events.push_back(std::move(q.event));
    permits->push_back(std::move(q.permit));
  }
  state.deliver(std::move(events), [turn, permits]() {
    permits->clear();
    turn->next();
  });
}

void start_turn(const std::shared_ptr<State>& state) {
  auto turn = std::make_shared<Turn>(state);
  state->hop->post([turn] { deliver_queued(turn); });
}

}  // namespace

EventEmitter::EventEmitter(std::shared_ptr<runtime::MainThreadHop> hop, Deliver deliver)
    : state_(std::make_shared<State>(std::move(hop), std::move(deliver))) {}

asio::awaitable<bool> EventEmitter::emit(std::string event, nlohmann::json payload) const {
  // Written before waiting, so the caller's value can go at once.
  std::string text = detail::to_json_text(payload);
  co_return co_await emit_json(std::move(event), std::move(text));
}

asio::awaitable<bool> EventEmitter::emit_json(std::string event, std::string payload_json,
                                              bool attached_bytes) const {
  std::shared_ptr<State> state = state_;
  if (!is_valid_event_name(event) || state->closed.load()) co_return false;
  PageEvent page_event{std::move(event), std::move(payload_json), attached_bytes};
  // The permit travels with the event and returns when the page has taken it, or when the
  // event is dropped on the way.
  runtime::Permit permit = co_await state->in_flight.acquire();
  if (state->closed.load()) co_return false;
  bool start = false;
  {
    std::lock_guard lock(state->mutex);
    state->queued.push_back(Queued{std::move(page_event), std::move(permit)});
    start = state->claim_turn();
  }
  if (start) start_turn(state);
  co_return true;
}

void EventEmitter::close() const { state_->closed.store(true); }

}  // namespace nuvex::shell
