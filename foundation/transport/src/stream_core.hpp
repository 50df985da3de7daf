#pragma once
// Internals of the TCP transport shared by its source files.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nuvex/runtime/async_mutex.hpp>
#include <nuvex/transport/stream.hpp>
#include <optional>
#include <system_error>

#include "cancelled.hpp"
#include "ip_common.hpp"

namespace nuvex::transport::detail {

/// The log target of the TCP transport.
inline constexpr const char* stream_log_target = "nuvex_transport::stream";

/// What both parts of a connection share. The socket closes when the last part lets go.
struct TcpSocketCore {
  TcpSocketCore(asio::ip::tcp::socket socket_, asio::ip::tcp::endpoint peer_,
                asio::ip::tcp::endpoint local_, TcpCapture capture_,
                const core::TcpOptions& options, std::optional<ConnectionPermit> permit_)
      : socket(std::move(socket_)),
        fd(socket.native_handle()),
        peer(std::move(peer_)),
        local(std::move(local_)),
        capture(std::move(capture_)),
        read_timeout(options.read_timeout),
        write_timeout(options.write_timeout),
        permit(std::move(permit_)) {}

  asio::ip::tcp::socket socket;
  int fd;  // cached: the data path calls recv/send/shutdown on it without touching asio state
  asio::ip::tcp::endpoint peer;
  asio::ip::tcp::endpoint local;
  TcpCapture capture;
  std::shared_ptr<TransportStats> stats = std::make_shared<TransportStats>();
  std::optional<std::chrono::nanoseconds> read_timeout;
  std::optional<std::chrono::nanoseconds> write_timeout;
  std::optional<ConnectionPermit> permit;  // returned to the limit when the socket closes
  runtime::AsyncMutex write_lock;          // one whole write at a time
};

/// How a wait for socket readiness ended.
enum class WaitOutcome : std::uint8_t { ready, timed_out, cancelled, failed };

/// The outcome of wait_ready and, when it failed, the error.
struct WaitResult {
  WaitOutcome outcome;
  std::error_code error;
};

/// The deadline `timeout` from now.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout);
/// The deadline `timeout` from now, when there is a time-out.
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    const std::optional<std::chrono::nanoseconds>& timeout);

/// Waits until `socket` (a socket or an acceptor) is ready for `what`, until `deadline` (when
/// given), or until the awaiting coroutine is cancelled. Consumes nothing, so giving up loses
/// no data.
template <class Socket>
asio::awaitable<WaitResult> wait_ready(
    Socket& socket, asio::socket_base::wait_type what,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return WaitResult{WaitOutcome::cancelled, {}};
  }

  if (!deadline) {
    auto [error] =
        co_await socket.async_wait(what, asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) co_return WaitResult{WaitOutcome::ready, {}};
    if (error == asio::error::operation_aborted) co_return WaitResult{WaitOutcome::cancelled, {}};
    co_return WaitResult{WaitOutcome::failed, error};
  }

  asio::steady_timer timer(socket.get_executor(), *deadline);
  auto [order, wait_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          socket.async_wait(what, asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (!wait_error) co_return WaitResult{WaitOutcome::ready, {}};
    if (wait_error == asio::error::operation_aborted) {
      co_return WaitResult{WaitOutcome::cancelled, {}};
    }
    co_return WaitResult{WaitOutcome::failed, wait_error};
  }
  // The timer finished first: it either fired or was cancelled from outside.
  if (!timer_error) co_return WaitResult{WaitOutcome::timed_out, {}};
  co_return WaitResult{WaitOutcome::cancelled, {}};
}

/// How an asio transfer (a read_some or write_some) raced against a deadline ended. `bytes` is
/// what it moved, also when the deadline or a cancellation came first: moved bytes are never lost.
struct TransferResult {
  WaitOutcome outcome;
  std::error_code error;
  std::size_t bytes = 0;
};

/// Runs one asio transfer, started by `start(token)` (signature void(error_code, size_t)), until
/// it completes, `deadline` passes (when given) or the awaiting coroutine is cancelled.
template <class Start>
asio::awaitable<TransferResult> transfer(
    asio::any_io_executor executor, Start start,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return TransferResult{WaitOutcome::cancelled, {}};
  }

  if (!deadline) {
    auto [error, bytes] = co_await start(asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) co_return TransferResult{WaitOutcome::ready, {}, bytes};
    if (error == asio::error::operation_aborted) {
      co_return TransferResult{WaitOutcome::cancelled, {}, bytes};
    }
    co_return TransferResult{WaitOutcome::failed, error, bytes};
  }

  asio::steady_timer timer(executor, *deadline);
  auto [order, error, bytes, timer_error] =
      co_await asio::experimental::make_parallel_group(
          start(asio::experimental::deferred), timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 || bytes > 0) {
    if (!error || bytes > 0) co_return TransferResult{WaitOutcome::ready, {}, bytes};
    if (error == asio::error::operation_aborted)
      co_return TransferResult{WaitOutcome::cancelled, {}};
    co_return TransferResult{WaitOutcome::failed, error};
  }
  // The timer finished first: it either fired or was cancelled from outside.
  if (!timer_error) co_return TransferResult{WaitOutcome::timed_out, {}};
  co_return TransferResult{WaitOutcome::cancelled, {}};
}

}  // namespace nuvex::transport::detail
