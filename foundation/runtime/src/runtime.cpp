/*
 * Runs a shared io_context on a pool of worker threads kept busy by a work guard, alongside a
 * separate blocking pool. stop() drops the guard, stops the context and joins the workers, then
 * stops and joins the blocking pool.
 */
#include <nuvex/runtime/runtime.hpp>

#include <nuvex/log/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace nuvex::runtime {

namespace {

std::size_t worker_default(std::size_t requested) {
  if (requested != 0) return requested;
  // A zero request means the hardware thread count, with a floor of 2 here and 4 for the blocking
  // pool, since hardware_concurrency() may report 0.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::size_t blocking_default(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(context_)), blocking_(blocking_default(blocking_threads)) {
  const std::size_t count = worker_default(worker_threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws must not take the worker (and the process) down; tasks catch
      // their own exceptions, so this is only a last line of defence.
      for (;;) {
        try {
          // After a caught exception the loop calls run() again; only a normal return ends the
          // worker.
          context_.run();
          return;
        } catch (const std::exception& error) {
          NUVEX_ERROR("nuvex_runtime::runtime", fmt::format("handler failed: {}", error.what()));
        } catch (...) {
          NUVEX_ERROR("nuvex_runtime::runtime", "handler failed: unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() noexcept { return context_.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() noexcept { return blocking_.get_executor(); }

void Runtime::stop() {
  // Dropping the guard and stopping the context lets every worker's run() return, so the joins
  // below can finish.
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace nuvex::runtime
