#pragma once
// The headless host's main thread: a queue of functions run one after the other.

#include <nuvex/runtime/main_thread_hop.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace nuvex::headless {

/// Runs posted functions in order on the thread that calls run(); the role the GTK main loop
/// plays in the window.
class MainLoop final : public runtime::MainThreadHop {
 public:
  /// Queues `fn`; after quit() has been taken, `fn` is destroyed instead.
  void post(std::function<void()> fn) override;

  /// Runs functions until the quit request is reached; everything posted before it runs.
  void run();

  /// Ends run() once the functions posted so far have run. Callable from any thread.
  void quit();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // an empty function is the quit request
  bool ended_ = false;
};

}  // namespace nuvex::headless
