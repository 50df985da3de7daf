/*
 * Implements a bounded queue with one sender and one receiver. The sender stages packets without
 * the lock and moves them into `waiting_` under `mutex_`; the worker swaps out all of `waiting_`
 * at once. `waiting_count_` and `receiver_gone_` are atomic copies that let each side spin briefly
 * without the lock before sleeping on `not_empty_` or `not_full_`. The sender's `seen_waiting_`
 * only shrinks at hand-overs, so the lock-free room check can only refuse too early; the locked
 * path then checks the real count.
 */
#include "command_queue.hpp"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

namespace nuvex::capture::detail {
namespace {

// Packets the sender stages before it hands them over.
constexpr std::size_t kStageSize = 64;
// How long a side looks again before it sleeps.
constexpr std::chrono::microseconds kSpinTime{50};

// Looks at `ready` for up to kSpinTime (or until `deadline`), yielding in between.
template <class Ready>
bool spin_until(Ready ready, std::chrono::steady_clock::time_point deadline =
                                 std::chrono::steady_clock::time_point::max()) {
  // The spin window is cut short by an earlier deadline.
  const auto end = std::min(std::chrono::steady_clock::now() + kSpinTime, deadline);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

// A capacity of 0 becomes 1, so the queue can always hold a command.
CommandQueue::CommandQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  staged_.reserve(kStageSize);
}

bool CommandQueue::hand_over_locked() {
  if (waiting_.empty()) {
    // Swapping into an empty `waiting_` moves the whole stage without moving each element.
    waiting_.swap(staged_);
  } else {
    waiting_.insert(waiting_.end(), std::make_move_iterator(staged_.begin()),
                    std::make_move_iterator(staged_.end()));
  }
  staged_.clear();
  // This is the sender's only refresh of its view of the waiting count.
  seen_waiting_ = waiting_.size();
  waiting_count_.store(waiting_.size(), std::memory_order_release);
  // Clearing the flag means one hand-over wakes a given sleep only once.
  if (receiver_sleeping_ && !waiting_.empty()) {
    receiver_sleeping_ = false;
    return true;
  }
  return false;
}

PushResult CommandQueue::push_with(PcapCommand&& command, Wait wait,
                                   std::chrono::steady_clock::time_point deadline) {
  if (receiver_gone_.load(std::memory_order_acquire)) {
    return PushResult::closed;
  }
  // Flush and close commands skip the fast path. They are handed over under the lock right away,
  // behind any staged packets.
  const bool urgent = !std::holds_alternative<PcapPacket>(command);
  if (!urgent && staged_.size() + seen_waiting_ < capacity_) {
    // Fast path: no lock unless it is time to hand the stage over.
    staged_.push_back(std::move(command));
    // Packets stay staged until 64 have gathered or the worker is idle. A stale relaxed read only
    // delays the hand-over to a later push.
    if (staged_.size() < kStageSize && !receiver_idle_.load(std::memory_order_relaxed)) {
      return PushResult::queued;
    }
    bool wake_receiver = false;
    {
      std::lock_guard lock(mutex_);
      // Once the worker has ended, staged packets are discarded.
      if (!receiver_open_) {
        staged_.clear();
        return PushResult::closed;
      }
      wake_receiver = hand_over_locked();
    }
    if (wake_receiver) {
      not_empty_.notify_one();
    }
    return PushResult::queued;
  }

  std::unique_lock lock(mutex_);
  // Staged packets go over before any wait for room, so the worker can drain them.
  bool wake_receiver = receiver_open_ && hand_over_locked();
  bool looked = false;  // looked again without the lock since the last sleep
  // `Wait::never` skips the loop and falls through to the full check below.
  while (receiver_open_ && waiting_.size() >= capacity_ && wait != Wait::never) {
    if (!looked) {
      lock.unlock();
      if (wake_receiver) {
        not_empty_.notify_one();  // the worker must run to make room
        wake_receiver = false;
      }
      // The spin result is ignored, because room is tested again under the lock.
      spin_until(
          [&] {
            return waiting_count_.load(std::memory_order_acquire) < capacity_ ||
                   receiver_gone_.load(std::memory_order_acquire);
          },
          deadline);
      lock.lock();
      looked = true;
      continue;  // test for room again under the lock before sleeping
    }
    ++senders_sleeping_;
    bool timed_out = false;
    if (wait == Wait::until_deadline) {
      // A timeout that fires before the deadline on the steady clock is taken as spurious, and the
      // loop goes on.
      timed_out = not_full_.wait_until(lock, deadline) == std::cv_status::timeout &&
                  std::chrono::steady_clock::now() >= deadline;
    } else {
      not_full_.wait(lock);
    }
    --senders_sleeping_;
    looked = false;
    if (timed_out) {
      break;
    }
  }
  if (!receiver_open_) {
    staged_.clear();
    return PushResult::closed;
  }
  // Refreshing `seen_waiting_` keeps later fast-path checks from seeing stale room.
  if (waiting_.size() >= capacity_) {
    seen_waiting_ = waiting_.size();
    lock.unlock();
    if (wake_receiver) {
      not_empty_.notify_one();
    }
    return PushResult::full;
  }
  // Staging the command before the hand-over keeps it behind packets staged earlier.
  staged_.push_back(std::move(command));
  wake_receiver = hand_over_locked() || wake_receiver;
  lock.unlock();
  if (wake_receiver) {
    not_empty_.notify_one();
  }
  return PushResult::queued;
}

PushResult CommandQueue::try_push(PcapCommand&& command) {
  return push_with(std::move(command), Wait::never, {});
}

PushResult CommandQueue::push_until(PcapCommand&& command,
                                    std::chrono::steady_clock::time_point deadline) {
  return push_with(std::move(command), Wait::until_deadline, deadline);
}

PushResult CommandQueue::push_wait(PcapCommand&& command) {
  return push_with(std::move(command), Wait::forever, std::chrono::steady_clock::time_point::max());
}

void CommandQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    // Staged commands are handed over only to a live worker. Clearing `sender_open_` then lets
    // `pop_all` return false once the queue is drained.
    if (receiver_open_) {
      hand_over_locked();
    }
    staged_.clear();
    sender_open_ = false;
  }
  not_empty_.notify_one();
}

bool CommandQueue::pop_all(std::vector<PcapCommand>& out) {
  // The spin result is ignored; the locked loop below decides.
  spin_until([&] { return waiting_count_.load(std::memory_order_acquire) > 0; });
  bool wake_senders = false;
  {
    std::unique_lock lock(mutex_);
    // The loop absorbs spurious wake-ups and ends on commands or on the sender's close.
    while (waiting_.empty() && sender_open_) {
      receiver_sleeping_ = true;
      receiver_idle_.store(true, std::memory_order_relaxed);
      not_empty_.wait(lock);
    }
    receiver_sleeping_ = false;
    receiver_idle_.store(false, std::memory_order_relaxed);
    if (waiting_.empty()) {
      return false;
    }
    // Swapping keeps both vectors' storage, so a busy queue allocates nothing.
    out.swap(waiting_);
    waiting_count_.store(0, std::memory_order_release);
    // `notify_all` is skipped unless a sender actually sleeps.
    wake_senders = senders_sleeping_ > 0;
  }
  if (wake_senders) {
    not_full_.notify_all();
  }
  return true;
}

void CommandQueue::close_receiver() {
  std::vector<PcapCommand> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    // Set under the lock so that a sender's locked check and its lock-free spin both see the end.
    receiver_gone_.store(true, std::memory_order_release);
    dropped.swap(waiting_);
    waiting_count_.store(0, std::memory_order_release);
  }
  // Wakes every sleeping sender so that each sees `receiver_open_` false and returns closed.
  not_full_.notify_all();
  // `dropped` goes out of scope here, outside the lock: unanswered acknowledgements count as done.
}

}  // namespace nuvex::capture::detail
