#pragma once
// The asynchronous runtime: one io_context run by worker threads, plus a pool for blocking work.

#include <asio.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace nuvex::runtime {

/// Worker threads running one io_context, and a separate thread pool for blocking work.
/// Destruction (or stop()) stops both and joins their threads; unfinished tasks are dropped.
class Runtime {
 public:
  /// Starts `worker_threads` workers (0: hardware concurrency, at least 2) and
  /// `blocking_threads` blocking threads (0: the same count, at least 4).
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The executor of the io_context the workers run; spawn tasks and make sockets on it.
  asio::any_io_executor executor() noexcept;
  /// The executor of the blocking pool (for run_blocking).
  asio::any_io_executor blocking_executor() noexcept;
  /// Number of worker threads.
  std::size_t worker_count() const noexcept { return workers_.size(); }
  /// Stops both pools and joins their threads; idempotent.
  void stop();

 private:
  asio::io_context context_;  // declared first: destroyed last, after the pools' threads
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace nuvex::runtime
