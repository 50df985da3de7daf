#include "command_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace nuvex::capture::detail {
namespace {

// Packets the sender stages before it hands them over.
constexpr std::size_t kStageSize = 64;
// How long the worker waits for a batch to fill once something waits.
constexpr std::chrono::milliseconds kGatherTime{1};

}  // namespace

CommandQueue::CommandQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      batch_(std::max<std::size_t>(capacity_ / 16, 1)) {
  staged_.reserve(kStageSize);
}

bool CommandQueue::hand_over_locked(bool urgent) {
  const bool was_empty = waiting_.empty();
  if (was_empty) {
    waiting_.swap(staged_);
  } else {
    waiting_.insert(waiting_.end(), std::make_move_iterator(staged_.begin()),
                    std::make_move_iterator(staged_.end()));
  }
  staged_.clear();
  seen_waiting_ = waiting_.size();
  urgent_ = urgent_ || urgent;
  // Wake a sleeping worker for its first command, a full batch or an urgent command; in
  // between it is gathering and wakes by itself.
  if (receiver_sleeping_ && !waiting_.empty() &&
      (was_empty || waiting_.size() >= batch_ || urgent_)) {
    receiver_sleeping_ = false;
    return true;
  }
  return false;
}

template <class WaitFn>
PushResult CommandQueue::push_with(PcapCommand&& command, WaitFn wait) {
  if (receiver_gone_.load(std::memory_order_acquire)) {
    return PushResult::closed;
  }
  const bool urgent = !std::holds_alternative<PcapPacket>(command);
  if (!urgent && staged_.size() + seen_waiting_ < capacity_) {
    // Fast path: no lock unless it is time to hand the stage over.
    staged_.push_back(std::move(command));
    if (staged_.size() < kStageSize && !receiver_idle_.load(std::memory_order_relaxed)) {
      return PushResult::queued;
    }
    bool wake_receiver = false;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_open_) {
        staged_.clear();
        return PushResult::closed;
      }
      wake_receiver = hand_over_locked(false);
    }
    if (wake_receiver) {
      not_empty_.notify_one();
    }
    return PushResult::queued;
  }

  bool wake_receiver = false;
  {
    std::unique_lock lock(mutex_);
    if (receiver_open_) {
      wake_receiver = hand_over_locked(false);
    }
    while (receiver_open_ && waiting_.size() >= capacity_) {
      if (wake_receiver) {
        // The worker must run to make room; never sleep on a wake-up not yet delivered.
        not_empty_.notify_one();
        wake_receiver = false;
      }
      ++senders_sleeping_;
      const bool go_on = wait(lock);
      --senders_sleeping_;
      if (!go_on) {
        break;
      }
    }
    if (!receiver_open_) {
      staged_.clear();
      return PushResult::closed;
    }
    if (waiting_.size() >= capacity_) {
      seen_waiting_ = waiting_.size();
      return PushResult::full;
    }
    staged_.push_back(std::move(command));
    wake_receiver = hand_over_locked(urgent) || wake_receiver;
  }
  if (wake_receiver) {
    not_empty_.notify_one();
  }
  return PushResult::queued;
}

PushResult CommandQueue::try_push(PcapCommand&& command) {
  return push_with(std::move(command), [](std::unique_lock<std::mutex>&) { return false; });
}

PushResult CommandQueue::push_until(PcapCommand&& command,
                                    std::chrono::steady_clock::time_point deadline) {
  return push_with(std::move(command), [&](std::unique_lock<std::mutex>& lock) {
    return not_full_.wait_until(lock, deadline) == std::cv_status::no_timeout ||
           std::chrono::steady_clock::now() < deadline;
  });
}

PushResult CommandQueue::push_wait(PcapCommand&& command) {
  return push_with(std::move(command), [&](std::unique_lock<std::mutex>& lock) {
    not_full_.wait(lock);
    return true;
  });
}

void CommandQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    if (receiver_open_) {
      hand_over_locked(true);
    }
    staged_.clear();
    sender_open_ = false;
  }
  not_empty_.notify_one();
}

bool CommandQueue::pop_all(std::vector<PcapCommand>& out) {
  bool wake_senders = false;
  {
    std::unique_lock lock(mutex_);
    while (waiting_.empty() && sender_open_) {
      receiver_sleeping_ = true;
      receiver_idle_.store(true, std::memory_order_relaxed);
      not_empty_.wait(lock);
    }
    receiver_idle_.store(false, std::memory_order_relaxed);
    const auto gather_end = std::chrono::steady_clock::now() + kGatherTime;
    while (sender_open_ && waiting_.size() < batch_ && !urgent_ && senders_sleeping_ == 0) {
      receiver_sleeping_ = true;
      if (not_empty_.wait_until(lock, gather_end) == std::cv_status::timeout) {
        break;
      }
    }
    receiver_sleeping_ = false;
    if (waiting_.empty()) {
      return false;
    }
    // Swapping keeps both vectors' storage, so a busy queue allocates nothing.
    out.swap(waiting_);
    urgent_ = false;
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
    receiver_gone_.store(true, std::memory_order_release);
    dropped.swap(waiting_);
  }
  not_full_.notify_all();
  // `dropped` goes out of scope here, outside the lock: unanswered acknowledgements count as done.
}

}  // namespace nuvex::capture::detail
