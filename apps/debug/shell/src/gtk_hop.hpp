#pragma once
// The main-thread hop over the GLib main context the window runs.

#include <nuvex/runtime/main_thread_hop.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace nuvex::shell::detail {

/// Queues functions and runs them, in order, on the default GLib main context.
class GtkMainThreadHop final : public runtime::MainThreadHop,
                               public std::enable_shared_from_this<GtkMainThreadHop> {
 public:
  /// Queues `fn`; from any thread; never waits. After close() the function is destroyed at once.
  void post(std::function<void()> fn) override;
  /// Destroys every queued function and every later one unrun (the loop has ended).
  void close();

 private:
  void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;  // one idle source drains the queue at a time
  bool closed_ = false;
};

}  // namespace nuvex::shell::detail
