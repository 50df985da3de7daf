/*
 * Implements an asynchronous mutex whose state sits in a shared MutexState behind a std::mutex, so
 * guards keep the state alive after the AsyncMutex is gone. A lock first tries the fast path and
 * otherwise parks a completion in a FIFO wait list. An unlock hands the lock straight to the
 * oldest waiter. Ownership travels in a movable MutexGuard.
 */
#include <nuvex/runtime/async_mutex.hpp>

namespace nuvex::runtime {

namespace detail {

std::optional<MutexGuard> MutexState::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return MutexGuard(shared_from_this());
}

void MutexState::park(std::shared_ptr<Parked<std::error_code, MutexGuard>> parked) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      waiters_.push_back(std::move(parked));
      return;
    }
    locked_ = true;
  }
  // Completed outside the lock, so the waiter's handler cannot re-enter this state while mutex_ is
  // held.
  parked->complete({}, MutexGuard(shared_from_this()));
}

void MutexState::unlock() {
  std::shared_ptr<ParkedBase> next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.pop_front();
    if (!next) locked_ = false;  // otherwise the lock passes straight to `next`
  }
  if (next) complete_parked<std::error_code, MutexGuard>(next, {}, MutexGuard(shared_from_this()));
}

void MutexState::cancel_parked(const std::shared_ptr<ParkedBase>& parked) {
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.remove(parked)) return;
  }
  complete_parked<std::error_code, MutexGuard>(
      parked, std::error_code(asio::error::operation_aborted), MutexGuard());
}

}  // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
  // Moving state_ out empties the guard, so a later unlock or the destructor after an explicit
  // unlock does nothing.
  if (auto state = std::move(state_)) state->unlock();
}

namespace {

asio::awaitable<MutexGuard> lock_mutex(AsyncMutex& mutex) {
  if (auto guard = mutex.try_lock()) co_return std::move(*guard);
  co_return co_await mutex.async_lock(asio::use_awaitable);
}

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

asio::awaitable<MutexGuard> AsyncMutex::lock() { return lock_mutex(*this); }

std::optional<MutexGuard> AsyncMutex::try_lock() { return state_->try_lock(); }

}  // namespace nuvex::runtime
