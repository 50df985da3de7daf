/*
 * Implements a counting semaphore with shared-ownership permits: all copies of a Permit share one
 * Hold, and the Hold's destructor returns the permit to SemaphoreState. Acquiring tries the count
 * first and otherwise parks in a FIFO wait list. A release hands the permit straight to the oldest
 * waiter rather than raising the count.
 */
#include <nuvex/runtime/semaphore.hpp>

namespace nuvex::runtime {

/// What all copies of one Permit share: returning it happens when the last copy goes.
struct Permit::Hold {
  explicit Hold(std::shared_ptr<detail::SemaphoreState> state) : state(std::move(state)) {}
  // Because the return happens here, a copied Permit is released only when its last copy is
  // destroyed.
  ~Hold() { state->release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  std::shared_ptr<detail::SemaphoreState> state;
};

namespace detail {

Permit SemaphoreState::make_permit() {
  return Permit(std::make_shared<Permit::Hold>(shared_from_this()));
}

std::optional<Permit> SemaphoreState::try_acquire() {
  {
    std::lock_guard lock(mutex_);
    // Zero available means the caller must wait; try_acquire never parks.
    if (available_ == 0) return std::nullopt;
    --available_;
  }
  return make_permit();
}

void SemaphoreState::park(std::shared_ptr<Parked<std::error_code, Permit>> parked) {
  {
    std::lock_guard lock(mutex_);
    if (available_ == 0) {
      waiters_.push_back(std::move(parked));
      return;
    }
    --available_;
  }
  // Completed outside the lock; the count was already lowered on this waiter's behalf.
  parked->complete({}, make_permit());
}

void SemaphoreState::release() {
  std::shared_ptr<ParkedBase> next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.pop_front();
    if (!next) ++available_;  // otherwise the permit passes straight to `next`
  }
  if (next) complete_parked<std::error_code, Permit>(next, {}, make_permit());
}

void SemaphoreState::cancel_parked(const std::shared_ptr<ParkedBase>& parked) {
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.remove(parked)) return;
  }
  // Only a still-queued waiter is aborted; one already popped by release() has its permit on the
  // way.
  complete_parked<std::error_code, Permit>(parked, std::error_code(asio::error::operation_aborted),
                                           Permit());
}

// The value is a snapshot that may change as soon as the lock is released.
std::size_t SemaphoreState::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace detail

namespace {

asio::awaitable<Permit> acquire_of(Semaphore& semaphore) {
  if (auto permit = semaphore.try_acquire()) co_return std::move(*permit);
  co_return co_await semaphore.async_acquire(asio::use_awaitable);
}

}  // namespace

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

asio::awaitable<Permit> Semaphore::acquire() { return acquire_of(*this); }

std::optional<Permit> Semaphore::try_acquire() { return state_->try_acquire(); }

std::size_t Semaphore::available() const { return state_->available(); }

}  // namespace nuvex::runtime
