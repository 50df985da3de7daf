/*
 * EventLog keeps every emitted event under a mutex and wakes waiters on each new one. wait_for
 * hands out the first untaken match once, and waits until a fixed deadline. Harness builds a
 * Backend, hooks the log in, and turns a command's Responder callback into a future that it waits
 * on with a time limit.
 */
#include "backend_harness.hpp"

#include <gtest/gtest.h>

#include <future>
#include <utility>

#include <nuvex/test_support/waits.hpp>

namespace nuvex::backend {
namespace {

constexpr auto kPatience = test_support::patience;

}  // namespace

asio::awaitable<bool> EventLog::emit(std::string event, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    // Parses without exceptions, so a malformed payload is stored as a discarded value instead of
    // throwing out of emit.
    nlohmann::json parsed = nlohmann::json::parse(payload_json, nullptr, false);
    events_.push_back(Event{std::move(event), std::move(payload_json), std::move(parsed)});
    // taken_ runs parallel to events_, one flag per event.
    taken_.push_back(false);
  }
  changed_.notify_all();
  co_return true;
}

Event EventLog::wait_for(std::string_view name,
                         const std::function<bool(const nlohmann::json&)>& match) {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // Each round rescans from the start, so an earlier untaken event can still match.
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && events_[i].name == name && (!match || match(events_[i].payload))) {
        taken_[i] = true;
        // Returns a copy, and the entry stays in events_ for all().
        return events_[i];
      }
    }
    checked = events_.size();
    // checked makes the wait end only on new events. The deadline is set once before the loop, so
    // all the rounds together stay within the patience.
    if (!changed_.wait_until(lock, give_up, [&] { return events_.size() > checked; })) {
      ADD_FAILURE() << "no " << name << " event came";
      return {};
    }
  }
}

std::vector<Event> EventLog::all() const {
  std::lock_guard lock(mutex_);
  return events_;
}

Harness::Harness(BackendOptions options)
    : backend_(std::make_unique<Backend>(std::nullopt, std::move(options))),
      events_(std::make_shared<EventLog>()) {
  backend_->setup_hook(events_);
}

// Destroys the backend first: by member order, events_ would otherwise go before backend_.
Harness::~Harness() { backend_.reset(); }

Answer Harness::call(std::string_view name, const std::string& args_json) {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  // The promise is shared, so the callback still has it if the answer comes after call has timed
  // out and returned.
  Responder reply(std::string(name), [promise](Answer a) { promise->set_value(std::move(a)); });
  backend_->handle_command(name, args_json, reply);
  if (answer.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return Answer{false, "no answer"};
  }
  return answer.get();
}

nlohmann::json Harness::ok(std::string_view name, const std::string& args_json) {
  const Answer answer = call(name, args_json);
  EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
  // Parses only on success, since an error text need not be JSON.
  return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
}

std::string Harness::err(std::string_view name, const std::string& args_json) {
  const Answer answer = call(name, args_json);
  EXPECT_FALSE(answer.ok) << name << " answered " << answer.text;
  return answer.text;
}

}  // namespace nuvex::backend
