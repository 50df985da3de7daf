#pragma once
// Bounded broadcast queue: many senders, many receivers, every receiver sees every record.
//
// Contract:
// - send() never blocks and never fails visibly. With no receiver the record is dropped (and
//   counted); send() returns the number of receivers that will see it, 0 when dropped.
// - A receiver sees every record published after it subscribed, in publication order.
// - The ring holds the newest `capacity` records, and, for a queue made with a byte budget, only
//   as many of the newest as fit in it (the newest record is always held). A receiver behind the
//   oldest record held has lost the ones before: its next recv() gives Lagged{n} once (n =
//   records lost), then it resumes at the oldest record still held. Senders are never slowed
//   by a slow receiver.
// - Once every sender is gone, a receiver drains what it still has, then gets Closed.
// - A record is stored once, shared by all receivers (std::shared_ptr<const T>), and released
//   when every receiver that could see it has taken it, dropped out, or it fell out of the ring.
// - Thread-safe: senders and receivers may live on different threads. One receiver object is
//   used by one task at a time. Waiting receivers are woken after the lock is released.

#include <nuvex/base/expected.hpp>
#include <nuvex/runtime/detail/wait_list.hpp>

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace nuvex::runtime {

/// The receiver fell more than the capacity behind and lost `skipped` records.
struct Lagged {
  std::uint64_t skipped = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

/// Every sender is gone and the receiver has taken everything.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

/// Nothing to take right now (try_recv only).
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

/// Why recv() gave no record.
using RecvError = std::variant<Lagged, Closed>;
/// Why try_recv() gave no record.
using TryRecvError = std::variant<Empty, Lagged, Closed>;

template <class T>
class BroadcastSender;

/// The bytes a record holds, for a queue bounded by bytes as well as by records.
template <class T>
using RecordBytes = std::size_t (*)(const T&);
template <class T>
class BroadcastReceiver;

namespace detail {

/// Shared state of one broadcast queue: the ring, the counts and the waiting receivers.
template <class T>
class BroadcastState : public std::enable_shared_from_this<BroadcastState<T>> {
 public:
  using Record = std::shared_ptr<const T>;

  /// Allocates the ring once (at least one slot). With `bytes_of`, the records held (not yet
  /// taken by every receiver) hold at most `max_bytes` together, the newest one aside.
  explicit BroadcastState(std::size_t capacity, std::size_t max_bytes = SIZE_MAX,
                          RecordBytes<T> bytes_of = nullptr)
      : ring_(capacity == 0 ? 1 : capacity), max_bytes_(max_bytes), bytes_of_(bytes_of) {}

  /// Records the ring holds.
  std::size_t capacity() const noexcept { return ring_.size(); }

  /// Counts and drops a record when nobody listens, before anything is allocated for it.
  bool drop_unheard() noexcept {
    if (receivers_hint_.load(std::memory_order_relaxed) != 0) return false;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  /// Stores a record for every current receiver and wakes the waiting ones.
  std::size_t send(Record record) {
    if (drop_unheard()) return 0;
    Record evicted;
    std::vector<Record> over_budget;
    std::list<std::shared_ptr<ParkedBase>> woken;
    std::size_t receivers = 0;
    const std::size_t bytes = bytes_of_ ? bytes_of_(*record) : 0;
    {
      std::lock_guard lock(mutex_);
      receivers = receivers_;
      if (receivers == 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return 0;
      }
      Slot& slot = ring_[tail_ % ring_.size()];
      evicted = std::move(slot.record);
      if (evicted) held_bytes_ -= slot.bytes;
      slot.record = std::move(record);
      slot.remaining = receivers;
      slot.bytes = bytes;
      held_bytes_ += bytes;
      ++tail_;
      drop_over_budget_locked(over_budget);
      if (!waiting_.empty()) woken = waiting_.take_all();
    }
    for (auto& parked : woken) complete_parked<std::error_code>(parked, std::error_code{});
    return receivers;  // `evicted` and `over_budget` are released here, outside the lock
  }

  /// Counts a new receiver; returns the sequence number it starts at.
  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    receivers_hint_.store(receivers_, std::memory_order_relaxed);
    return tail_;
  }

  /// Removes a receiver at `next`, giving back its share of the records it never took.
  void unsubscribe(std::uint64_t next) {
    std::vector<Record> released;
    {
      std::lock_guard lock(mutex_);
      --receivers_;
      receivers_hint_.store(receivers_, std::memory_order_relaxed);
      for (std::uint64_t seq = std::max(next, oldest_locked()); seq < tail_; ++seq) {
        Slot& slot = ring_[seq % ring_.size()];
        if (--slot.remaining == 0) {
          if (slot.record) held_bytes_ -= slot.bytes;
          released.push_back(std::move(slot.record));
        }
      }
    }
  }

  /// Counts a new sender.
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  /// Uncounts a sender; the last one wakes every waiter so that it can see Closed.
  void remove_sender() {
    std::list<std::shared_ptr<ParkedBase>> woken;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) woken = waiting_.take_all();
    }
    for (auto& parked : woken) complete_parked<std::error_code>(parked, std::error_code{});
  }

  /// Takes the record at `next` for one receiver, or says why there is none.
  Expected<Record, TryRecvError> try_recv(std::uint64_t& next) {
    Record record;
    {
      std::lock_guard lock(mutex_);
      if (next == tail_) {
        if (senders_ == 0) return unexpected(TryRecvError{Closed{}});
        return unexpected(TryRecvError{Empty{}});
      }
      const std::uint64_t oldest = oldest_locked();
      if (next < oldest) {
        const std::uint64_t skipped = oldest - next;
        next = oldest;
        return unexpected(TryRecvError{Lagged{skipped}});
      }
      Slot& slot = ring_[next % ring_.size()];
      ++next;
      if (--slot.remaining == 0) {
        record = std::move(slot.record);  // last taker: no extra reference
        held_bytes_ -= slot.bytes;
      } else {
        record = slot.record;
      }
    }
    return record;
  }

  /// Completes at once when the receiver at `next` has something to take, else queues it.
  void park(std::shared_ptr<Parked<std::error_code>> parked, std::uint64_t next) {
    {
      std::lock_guard lock(mutex_);
      if (next == tail_ && senders_ != 0) {
        waiting_.push_back(std::move(parked));
        return;
      }
    }
    parked->complete({});
  }

  /// Withdraws a waiter whose operation was cancelled.
  void cancel_parked(const std::shared_ptr<ParkedBase>& parked) {
    {
      std::lock_guard lock(mutex_);
      if (!waiting_.remove(parked)) return;
    }
    complete_parked<std::error_code>(parked, std::error_code(asio::error::operation_aborted));
  }

  /// Receivers alive now.
  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  /// Records dropped because no receiver existed.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  /// Bytes the records not yet taken by every receiver hold (0 without a byte budget).
  std::size_t held_bytes() {
    std::lock_guard lock(mutex_);
    return held_bytes_;
  }

 private:
  struct Slot {
    Record record;
    std::size_t remaining = 0;  // receivers that have yet to take it
    std::size_t bytes = 0;      // what the record holds, while it is held
  };

  std::uint64_t oldest_locked() const noexcept {
    const std::uint64_t by_count = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
    return std::max(by_count, head_);
  }

  // Over the byte budget, the oldest records leave the ring as if it were shorter; the newest
  // one always stays. What leaves is handed out to be released outside the lock.
  void drop_over_budget_locked(std::vector<Record>& out) {
    std::uint64_t oldest = oldest_locked();
    while (held_bytes_ > max_bytes_ && oldest + 1 < tail_) {
      Slot& slot = ring_[oldest % ring_.size()];
      if (slot.record) {
        held_bytes_ -= slot.bytes;
        out.push_back(std::move(slot.record));
      }
      head_ = ++oldest;
    }
  }

  std::mutex mutex_;
  std::vector<Slot> ring_;  // allocated once, at creation
  std::uint64_t tail_ = 0;  // sequence number of the next record
  std::uint64_t head_ = 0;  // no record before this one is held (the byte budget dropped them)
  std::size_t max_bytes_;
  RecordBytes<T> bytes_of_;
  std::size_t held_bytes_ = 0;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::atomic<std::size_t> receivers_hint_{0};  // lets send() drop without locking
  std::atomic<std::uint64_t> dropped_{0};
  WaitList waiting_;
};

}  // namespace detail

/// Sending side of a broadcast queue. Copyable; the queue closes when the last copy is gone.
template <class T>
class BroadcastSender {
 public:
  /// Another sender on the same queue.
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { state_->add_sender(); }
  /// Takes over the other's place; the other becomes empty.
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  /// Becomes a sender of the other's queue, leaving its own.
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  /// The last sender closes the queue.
  ~BroadcastSender() {
    if (state_) state_->remove_sender();
  }

  /// Publishes a record; never blocks. Returns the receivers that will see it (0: dropped).
  std::size_t send(T value) const {
    if (state_->drop_unheard()) return 0;
    return state_->send(std::make_shared<const T>(std::move(value)));
  }
  /// Publishes an already shared record; never blocks. Same result as send(T).
  std::size_t send(std::shared_ptr<const T> record) const {
    return state_->send(std::move(record));
  }

  /// A new receiver that sees the records published from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  /// Receivers alive now.
  std::size_t receiver_count() const { return state_->receiver_count(); }
  /// Records dropped so far because no receiver existed.
  std::uint64_t dropped() const noexcept { return state_->dropped(); }
  /// The ring's capacity.
  std::size_t capacity() const noexcept { return state_->capacity(); }
  /// Bytes the records held now hold (0 for a queue without a byte budget).
  std::size_t held_bytes() const { return state_->held_bytes(); }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t,
                                                                               std::size_t,
                                                                               RecordBytes<U>);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    state_->add_sender();
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

/// Receiving side of a broadcast queue. Move-only; one task uses it at a time.
template <class T>
class BroadcastReceiver {
 public:
  using Record = std::shared_ptr<const T>;

  /// Takes over the other's place in the queue; the other becomes empty.
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  /// Leaves its own queue and takes over the other's place.
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->unsubscribe(next_);
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  /// Leaves the queue, giving back its share of the records it never took.
  ~BroadcastReceiver() {
    if (state_) state_->unsubscribe(next_);
  }

  /// Takes the next record without waiting, or says why there is none (Empty, Lagged, Closed).
  Expected<Record, TryRecvError> try_recv() { return state_->try_recv(next_); }

  /// Asio operation with signature void(std::error_code): completes once try_recv() has
  /// something to give (a record, Lagged or Closed). Consumes nothing, so it can be one branch
  /// of a wait on several things; operation_aborted when the operation itself is cancelled.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [state = state_, next = next_](auto handler) {
          state->park(detail::make_parked<std::error_code>(state, std::move(handler)), next);
        },
        token);
  }

  /// Waits for the next record; gives Lagged{n} once after a loss, Closed when drained and
  /// every sender is gone. Throws std::system_error(operation_aborted) if the task is cancelled.
  asio::awaitable<Expected<Record, RecvError>> recv() {
    for (;;) {
      auto taken = try_recv();
      if (taken) co_return std::move(*taken);
      if (auto* lagged = std::get_if<Lagged>(&taken.error()))
        co_return unexpected(RecvError{*lagged});
      if (std::holds_alternative<Closed>(taken.error())) co_return unexpected(RecvError{Closed{}});
      co_await async_wait(asio::use_awaitable);
    }
  }

  /// A new receiver on the same queue that sees the records published from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t,
                                                                               std::size_t,
                                                                               RecordBytes<U>);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), next_(state_->subscribe()) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next record to take
};

/// As the form below, and the records held together hold at most `max_bytes` as `bytes_of` counts
/// them (the newest record is held whatever its size): a queue of large records is bounded in
/// memory as well as in records.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity,
                                                                      std::size_t max_bytes,
                                                                      RecordBytes<T> bytes_of) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity, max_bytes, bytes_of);
  BroadcastSender<T> sender(state);
  BroadcastReceiver<T> receiver(state);
  return {std::move(sender), std::move(receiver)};
}

/// Makes a broadcast queue holding the newest `capacity` records (at least 1), with its first
/// sender and first receiver. The ring is allocated here, once.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  return broadcast_channel<T>(capacity, SIZE_MAX, nullptr);
}

}  // namespace nuvex::runtime
