#pragma once
// Orderly exit on SIGINT and SIGTERM, shared by the window and the headless host.
//
// The first of these signals asks the program to end the way a window close or the end of
// input does; any further one ends it at once, with the signal's default action. The handler
// does only async-signal-safe work: the first signal writes one byte to a pipe, a later one
// restores the default action and raises the signal again. A watcher thread reads the pipe and
// calls the program's stop function there, outside any signal handler.

#include <functional>
#include <thread>

#include <csignal>

namespace nuvex::backend {

/// Watches SIGINT and SIGTERM while it exists; at most one per process.
class StopSignals {
 public:
  /// Installs the handlers. `on_stop` runs once, on the watcher thread, for the first signal;
  /// it must only ask the program to end (post to its main loop, wake a reader), never block.
  explicit StopSignals(std::function<void()> on_stop);
  /// Ends the watcher and puts back the dispositions found at construction.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch();

  std::function<void()> on_stop_;
  int pipe_read_ = -1;
  struct sigaction previous_int_{};
  struct sigaction previous_term_{};
  std::thread watcher_;
};

}  // namespace nuvex::backend
