#pragma once
// A backend with no window for the tests: calls answered through futures, events recorded.

#include <nuvex/backend/backend.hpp>

#include <nuvex/test_support/loopback_peers.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::backend {

/// One emitted event, its payload parsed.
struct Event {
  std::string name;
  std::string payload_text;
  nlohmann::json payload;
};

/// Keeps every event, in emission order, and lets a test wait for one.
class EventLog final : public EventSink {
 public:
  BytesForm bytes_form() const noexcept override { return BytesForm::decimal; }
  asio::awaitable<bool> emit(std::string event, std::string payload_json) override;

  /// Waits (generously) for an event `name` whose payload satisfies `match`; removes and
  /// returns it. Fails the test and returns an empty event when none comes.
  Event wait_for(std::string_view name,
                 const std::function<bool(const nlohmann::json&)>& match = {});
  /// Every event seen so far (including the ones taken by wait_for).
  std::vector<Event> all() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<bool> taken_;
};

/// A started backend with its setup hook run into an EventLog.
class Harness {
 public:
  /// With `options` (by default two workers and two blocking threads).
  explicit Harness(BackendOptions options = BackendOptions{2, 2, {}});
  ~Harness();

  /// Calls a command and waits for its answer.
  Answer call(std::string_view name, const std::string& args_json);
  /// call() expecting success; returns the answer's value.
  nlohmann::json ok(std::string_view name, const std::string& args_json);
  /// call() expecting an error; returns its text.
  std::string err(std::string_view name, const std::string& args_json);

  Backend& backend() { return *backend_; }
  EventLog& events() { return *events_; }

 private:
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<EventLog> events_;
};

}  // namespace nuvex::backend
