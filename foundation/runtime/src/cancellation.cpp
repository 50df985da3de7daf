/*
 * Implements a cancellation token whose copies share one TokenState. cancel() sets an atomic flag
 * once and wakes every parked waiter with success. A wait parked after cancellation completes at
 * once.
 */
#include <nuvex/runtime/cancellation.hpp>

namespace nuvex::runtime {

namespace detail {

void TokenState::cancel() {
  std::list<std::shared_ptr<ParkedBase>> woken;
  {
    std::lock_guard lock(mutex_);
    // The exchange makes cancel idempotent: only the first call takes the waiters.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    woken = waiters_.take_all();
  }
  for (auto& parked : woken) complete_parked<std::error_code>(parked, std::error_code{});
}

void TokenState::park(std::shared_ptr<Parked<std::error_code>> parked) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      waiters_.push_back(std::move(parked));
      return;
    }
  }
  // Already cancelled: complete immediately, outside the lock, instead of queuing.
  parked->complete({});
}

void TokenState::cancel_parked(const std::shared_ptr<ParkedBase>& parked) {
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.remove(parked)) return;
  }
  // Only a waiter still queued is aborted; one already taken by cancel() keeps its success result.
  complete_parked<std::error_code>(parked, std::error_code(asio::error::operation_aborted));
}

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->is_cancelled(); }

asio::awaitable<void> CancellationToken::cancelled() const {
  // Copy the handle into the frame: the token object awaited on may go away meanwhile.
  CancellationToken self = *this;
  if (self.is_cancelled()) co_return;
  co_await self.async_wait(asio::use_awaitable);
}

}  // namespace nuvex::runtime
