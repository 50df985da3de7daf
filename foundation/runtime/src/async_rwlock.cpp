/*
 * Implements an asynchronous reader-writer lock: RwLockState counts readers, flags a writer and
 * keeps one FIFO queue of parked readers and writers, each tagged by kind. Each change (parking,
 * unlock, cancellation) runs admit_locked() under mutex_ to take admissible waiters off the front,
 * then grant() completes them after the lock is dropped. The try_ paths refuse whenever anyone is
 * queued, so newcomers never overtake waiters.
 */
#include <nuvex/runtime/async_rwlock.hpp>

namespace nuvex::runtime {

namespace detail {

std::optional<ReadGuard> RwLockState::try_lock_shared() {
  std::lock_guard lock(mutex_);
  // Refusing while waiters_ is non-empty keeps a queued writer from being starved by a stream of
  // new readers.
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(shared_from_this());
}

std::optional<WriteGuard> RwLockState::try_lock() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(shared_from_this());
}

void RwLockState::park_reader(std::shared_ptr<Parked<std::error_code, ReadGuard>> parked) {
  parked->tag = reader_tag;
  std::list<std::shared_ptr<ParkedBase>> admitted;
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(parked));
    // Parking always queues and then admits, so a waiter that could run at once is granted through
    // the same path and in queue order.
    admitted = admit_locked();
  }
  grant(admitted);
}

void RwLockState::park_writer(std::shared_ptr<Parked<std::error_code, WriteGuard>> parked) {
  parked->tag = writer_tag;
  std::list<std::shared_ptr<ParkedBase>> admitted;
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(parked));
    admitted = admit_locked();
  }
  grant(admitted);
}

void RwLockState::unlock_shared() {
  std::list<std::shared_ptr<ParkedBase>> admitted;
  {
    std::lock_guard lock(mutex_);
    // Example: the last reader leaving drops readers_ to 0, which lets a writer at the front be
    // admitted.
    --readers_;
    admitted = admit_locked();
  }
  grant(admitted);
}

void RwLockState::unlock() {
  std::list<std::shared_ptr<ParkedBase>> admitted;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    admitted = admit_locked();
  }
  grant(admitted);
}

void RwLockState::cancel_parked(const std::shared_ptr<ParkedBase>& parked) {
  std::list<std::shared_ptr<ParkedBase>> admitted;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.remove(parked)) return;
    // A withdrawn writer may have been all that kept the readers behind it waiting.
    admitted = admit_locked();
  }
  const std::error_code aborted(asio::error::operation_aborted);
  // The tag set at parking tells which guard type the waiting handler expects; the aborted
  // completion must match it.
  if (parked->tag == writer_tag) {
    complete_parked<std::error_code, WriteGuard>(parked, aborted, WriteGuard());
  } else {
    complete_parked<std::error_code, ReadGuard>(parked, aborted, ReadGuard());
  }
  grant(admitted);
}

std::list<std::shared_ptr<ParkedBase>> RwLockState::admit_locked() {
  std::list<std::shared_ptr<ParkedBase>> admitted;
  // Admission takes only from the front: consecutive readers go together, a writer only when no
  // reader holds the lock, and nothing goes past an admitted or still-waiting writer. Example:
  // queue reader, reader, writer, reader with no holders admits the two readers and stops at the
  // writer.
  while (const ParkedBase* front = waiters_.front()) {
    if (writer_) break;
    if (front->tag == writer_tag) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    admitted.push_back(waiters_.pop_front());
    if (writer_) break;
  }
  return admitted;
}

// Runs without mutex_ held; the counts were already raised by admit_locked(), so each guard here
// only records ownership that was taken.
void RwLockState::grant(const std::list<std::shared_ptr<ParkedBase>>& admitted) {
  for (const auto& parked : admitted) {
    if (parked->tag == writer_tag) {
      complete_parked<std::error_code, WriteGuard>(parked, {}, WriteGuard(shared_from_this()));
    } else {
      complete_parked<std::error_code, ReadGuard>(parked, {}, ReadGuard(shared_from_this()));
    }
  }
}

}  // namespace detail

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReadGuard::~ReadGuard() { unlock(); }

void ReadGuard::unlock() {
  // Moving state_ out makes each guard release at most once.
  if (auto state = std::move(state_)) state->unlock_shared();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

WriteGuard::~WriteGuard() { unlock(); }

void WriteGuard::unlock() {
  if (auto state = std::move(state_)) state->unlock();
}

namespace {

asio::awaitable<ReadGuard> lock_shared_of(AsyncRwLock& rwlock) {
  if (auto guard = rwlock.try_lock_shared()) co_return std::move(*guard);
  co_return co_await rwlock.async_lock_shared(asio::use_awaitable);
}

asio::awaitable<WriteGuard> lock_of(AsyncRwLock& rwlock) {
  if (auto guard = rwlock.try_lock()) co_return std::move(*guard);
  co_return co_await rwlock.async_lock(asio::use_awaitable);
}

}  // namespace

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}

asio::awaitable<ReadGuard> AsyncRwLock::lock_shared() { return lock_shared_of(*this); }

asio::awaitable<WriteGuard> AsyncRwLock::lock() { return lock_of(*this); }

std::optional<ReadGuard> AsyncRwLock::try_lock_shared() { return state_->try_lock_shared(); }

std::optional<WriteGuard> AsyncRwLock::try_lock() { return state_->try_lock(); }

}  // namespace nuvex::runtime
