/*
 * Queues the payloads sent to all for one TCP server client and writes them in order, one writing
 * task at a time. offer() appends under the mutex and spawns drain() only when none runs. drain()
 * writes the front entry outside the lock and pops it only after the write, so waiting_bytes()
 * still counts the payload in flight. Each entry's BroadcastWait is told after its pop.
 */
#include "client_outbox.hpp"

#include <utility>

#include <fmt/format.h>

#include <nuvex/runtime/task.hpp>

#include "manager_impl.hpp"

namespace nuvex::debug_core {

ClientOutbox::ClientOutbox(core::ChannelId channel, std::string addr,
                           std::shared_ptr<transport::TcpWriter> writer,
                           runtime::CancellationToken token, EventQueues queues,
                           asio::any_io_executor executor)
    : channel_(channel),
      addr_(std::move(addr)),
      writer_(std::move(writer)),
      token_(std::move(token)),
      queues_(std::move(queues)),
      executor_(std::move(executor)) {}

std::optional<std::string> ClientOutbox::offer(const SharedPayload& payload,
                                               std::shared_ptr<BroadcastWait> wait) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // An empty queue takes any payload, however large; otherwise, with 1000 bytes waiting and a
    // limit of 4096, a 3200-byte payload is refused (4200 > 4096).
    if (waiting_ > 0 && waiting_ + payload->size() > server_client_queue_bytes) {
      return fmt::format("{} bytes already wait for this client, at most {} may", waiting_,
                         server_client_queue_bytes);
    }
    // Counted before the entry is queued, so a drain already running cannot finish it first.
    wait->add();
    queue_.push_back(Entry{payload, std::move(wait)});
    waiting_ += payload->size();
    // Only the offer that flips draining_ from false to true spawns a task, so at most one drain
    // runs.
    start = !std::exchange(draining_, true);
  }
  if (start) runtime::spawn(executor_, drain(shared_from_this()));
  return std::nullopt;
}

std::size_t ClientOutbox::waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

asio::awaitable<void> ClientOutbox::drain(std::shared_ptr<ClientOutbox> self) {
  for (;;) {
    Entry entry;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        // Cleared under the same lock as the empty check, so a later offer sees false and starts a
        // new drain.
        self->draining_ = false;
        co_return;
      }
      // Copied, not popped: the front stays counted in waiting_ while it is written.
      entry = self->queue_.front();
    }
    bool written = false;
    if (!self->token_.is_cancelled()) {  // a dropped client's queue goes unwritten
      auto result = co_await transport::stream_write(*self->writer_, *entry.payload);
      written = result.has_value();
      if (written) {
        publish_tx(self->queues_, self->channel_, self->addr_, *entry.payload);
      } else if (!self->token_.is_cancelled()) {
        warn_client_write_failed(self->channel_, self->addr_, result.error().to_string());
      }
    }
    {
      std::lock_guard lock(self->mutex_);
      self->waiting_ -= entry.payload->size();
      self->queue_.pop_front();
    }
    // Called outside the lock; written stays false for a cancelled or failed write.
    entry.wait->finished(written);
  }
}

}  // namespace nuvex::debug_core
