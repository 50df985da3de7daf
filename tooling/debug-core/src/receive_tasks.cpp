// The receive tasks of UDP, TCP client and serial channels, and the stream reading that TCP
// client channels share with the clients of a TCP server channel.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <nuvex/log/log.hpp>

#include "channel_tasks.hpp"
#include "receive_wait.hpp"
#include "rx_batch.hpp"

namespace nuvex::debug_core {

using core::CoreError;
using core::CoreErrorKind;

namespace {

/// One serial read attempt; co_spawn needs a result that can be made empty.
asio::awaitable<std::optional<Expected<std::size_t, CoreError>>> serial_read_attempt(
    std::shared_ptr<transport::SerialHandle> handle, std::vector<std::uint8_t>& buffer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await handle->read(buffer);
}

}  // namespace

asio::awaitable<void> run_udp_channel(ChannelId id, std::shared_ptr<transport::UdpTransport> socket,
                                      std::shared_ptr<LastSender> last_sender,
                                      runtime::CancellationToken token, EventQueues queues) {
  PendingRxBatch batch(id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  runtime::BranchPicker picker;
  for (;;) {
    switch (co_await wait_rx(picker, token, timer, batch, *socket)) {
      case RxWake::cancelled: co_return;  // pending frames are dropped
      case RxWake::flush: flush_rx_batch(batch, queues.rx_events); continue;
      case RxWake::readable: break;
    }
    // The socket is readable, so this takes the waiting datagram without suspending.
    auto received = co_await socket->recv_from(batch.buffer);
    if (!received) {
      if (received.error().kind() == CoreErrorKind::OperationTimeout) continue;
      NUVEX_WARN(manager_log_target,
                 fmt::format("udp recv failed: {}", received.error().to_string()),
                 log::num("channel_id", id));
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    {
      // Uncontended (the usual case) the lock is taken at once, without a trip through the
      // scheduler.
      std::optional<runtime::MutexGuard> guard = last_sender->lock.try_lock();
      if (!guard) guard.emplace(co_await last_sender->lock.lock());
      last_sender->address = received->source;
    }
    publish_rx(queues.rx_events, batch,
               push_rx_read(batch, transport::udp_address_text(received->source), received->size));
  }
}

asio::awaitable<std::optional<CoreError>> receive_stream(ChannelId id, transport::TcpReader& reader,
                                                         const std::optional<std::string>& peer,
                                                         const runtime::CancellationToken& token,
                                                         const EventQueues& queues,
                                                         PendingOnCancel on_cancel) {
  PendingRxBatch batch(id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  runtime::BranchPicker picker;
  std::optional<CoreError> ended;
  for (;;) {
    const RxWake wake = co_await wait_rx(picker, token, timer, batch, reader);
    if (wake == RxWake::cancelled) {
      if (on_cancel == PendingOnCancel::publish) flush_rx_batch(batch, queues.rx_events);
      co_return std::nullopt;
    }
    if (wake == RxWake::flush) {
      flush_rx_batch(batch, queues.rx_events);
      continue;
    }
    auto read = transport::stream_try_read(reader, batch.buffer);
    if (read) {
      if (const auto& got = *read) {
        publish_rx(queues.rx_events, batch, push_rx_read(batch, peer, *got));
      }
      continue;  // nothing after all: wait again
    }
    if (read.error().kind() == CoreErrorKind::OperationTimeout) continue;
    ended = std::move(read.error());
    break;
  }
  // The connection ended or failed: the bytes already read are published before that is told.
  flush_rx_batch(batch, queues.rx_events);
  co_return ended;
}

asio::awaitable<void> run_tcp_client_channel(ChannelId id, transport::TcpReader reader,
                                             runtime::CancellationToken token,
                                             runtime::CancellationToken ended, EventQueues queues) {
  const std::optional<CoreError> failure =
      co_await receive_stream(id, reader, std::nullopt, token, queues, PendingOnCancel::drop);
  if (!failure) co_return;  // cancelled: close publishes the state
  ended.cancel();
  if (failure->kind() == CoreErrorKind::ConnectionClosed) {
    publish_state(queues, id, ChannelState::closed());
    co_return;
  }
  NUVEX_WARN(manager_log_target, fmt::format("tcp client read failed: {}", failure->to_string()),
             log::num("channel_id", id));
  publish_state(queues, id, ChannelState::error(failure->to_string()));
}

asio::awaitable<void> run_serial_channel(ChannelId id,
                                         std::shared_ptr<transport::SerialHandle> handle,
                                         runtime::CancellationToken token,
                                         runtime::CancellationToken ended, EventQueues queues) {
  namespace ex = asio::experimental;
  PendingRxBatch batch(id);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    // The serial transport offers no readiness wait, so the read itself is the third branch:
    // a read that loses is cancelled before it consumes anything, and a read that completed
    // is handled whichever branch finished first.
    timer.expires_at(batch.deadline.value_or(std::chrono::steady_clock::time_point::max()));
    // The token's wait is bound to this task's strand, where the timer and the read complete
    // too: the group's bookkeeping is not thread-safe.
    auto [order, cancel_error, timer_error, read_failure, read] =
        co_await ex::make_parallel_group(
            asio::bind_executor(executor, token.async_wait(ex::deferred)),
            timer.async_wait(ex::deferred),
            asio::co_spawn(executor, serial_read_attempt(handle, batch.buffer), ex::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)cancel_error;
    if (order[0] == 0) co_return;  // cancelled: pending frames (and a read that raced) are dropped

    if (read_failure) {
      read = Expected<std::size_t, CoreError>(unexpected(CoreError::other("serial read failed")));
    }
    if (read) {
      const Expected<std::size_t, CoreError>& result = *read;
      if (result) {
        if (*result > 0) {
          publish_rx(queues.rx_events, batch, push_rx_read(batch, std::nullopt, *result));
        }
      } else if (result.error().kind() != CoreErrorKind::SerialTimeout &&
                 result.error().kind() != CoreErrorKind::Cancelled) {
        const CoreError& error = result.error();
        NUVEX_WARN(manager_log_target, fmt::format("serial read failed: {}", error.to_string()),
                   log::num("channel_id", id));
        flush_rx_batch(batch, queues.rx_events);
        ended.cancel();
        publish_state(queues, id, ChannelState::error(error.to_string()));
        co_return;
      }
    }
    if (!timer_error) flush_rx_batch(batch, queues.rx_events);  // the flush timer fired
  }
}

}  // namespace nuvex::debug_core
