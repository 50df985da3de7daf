#pragma once
// What sends to "all" have left for one TCP server client, written in order by
// a task of the client's own, so a client that does not read holds up only
// itself.
//
// Contract:
//   - offer() never waits. It queues the payload unless that would leave more
//   than
//     server_client_queue_bytes waiting for this client (a client with nothing
//     waiting always takes it); a refusal is that client's failed write, and
//     offer() gives its text.
//   - Queued payloads are written one after another, each whole, through the
//   client's writer
//     (its lock and write time-out as for any write); a success publishes the
//     TxEvent, a failure logs the WARN of a failed client write. Either way the
//     entry's BroadcastWait is told.
//   - Once the client's token is cancelled (close or disconnect), what is left is dropped
//     unwritten and a write that fails is not logged: the client is gone, not failing.
//   - The payload is shared by every client it was offered to, never copied for
//   one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include <nuvex/core/ids.hpp>
#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/transport/stream.hpp>

namespace nuvex::debug_core {

/// One payload of a send, shared by every client it goes to.
using SharedPayload = std::shared_ptr<const std::vector<std::uint8_t>>;

/// Lets a send to all wait until one client has written its payload, or until
/// every write it queued has ended either way. Thread-safe.
class BroadcastWait {
 public:
  /// Counts one more queued write.
  void add() noexcept { left_.fetch_add(1, std::memory_order_relaxed); }
  /// One queued write ended (or, once, the sender is done queuing: `written`
  /// false).
  void finished(bool written) {
    if (written || left_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.cancel();
  }
  /// Returns once a write succeeded or every write ended.
  asio::awaitable<void> wait() const { return done_.cancelled(); }

 private:
  std::atomic<std::size_t> left_{1};  // the sender's own count, given back by finished(false)
  runtime::CancellationToken done_;
};

/// The queue of one TCP server client; shared by its ServerClient, the
/// snapshots of sends and its writing task.
class ClientOutbox : public std::enable_shared_from_this<ClientOutbox> {
 public:
  ClientOutbox(core::ChannelId channel, std::string addr,
               std::shared_ptr<transport::TcpWriter> writer, runtime::CancellationToken token,
               EventQueues queues, asio::any_io_executor executor);

  /// Queues `payload` (see the contract above); the refusal's text when it does
  /// not fit.
  std::optional<std::string> offer(const SharedPayload& payload,
                                   std::shared_ptr<BroadcastWait> wait);

  /// Bytes queued and not yet written (the payload being written included).
  std::size_t waiting_bytes() const;

 private:
  struct Entry {
    SharedPayload payload;
    std::shared_ptr<BroadcastWait> wait;
  };

  // The writing task: the queue front to back, then it ends; `self` keeps the
  // queue alive.
  static asio::awaitable<void> drain(std::shared_ptr<ClientOutbox> self);

  const core::ChannelId channel_;
  const std::string addr_;
  const std::shared_ptr<transport::TcpWriter> writer_;
  const runtime::CancellationToken token_;  // the client's own
  const EventQueues queues_;
  const asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::deque<Entry> queue_;  // guarded by mutex_; the front is being written while draining_
  std::size_t waiting_ = 0;  // guarded by mutex_; bytes of queue_
  bool draining_ = false;    // guarded by mutex_; a writing task runs
};

}  // namespace nuvex::debug_core
