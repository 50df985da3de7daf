#include "command_queue.hpp"

#include <algorithm>
#include <utility>

namespace nuvex::capture::detail {

CommandQueue::CommandQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

template <class WaitFn>
PushResult CommandQueue::push_with(PcapCommand&& command, WaitFn wait) {
  bool wake_receiver = false;
  {
    std::unique_lock lock(mutex_);
    while (receiver_open_ && waiting_.size() >= capacity_) {
      ++senders_sleeping_;
      const bool go_on = wait(lock);
      --senders_sleeping_;
      if (!go_on) {
        break;
      }
    }
    if (!receiver_open_) {
      return PushResult::closed;
    }
    if (waiting_.size() >= capacity_) {
      return PushResult::full;
    }
    waiting_.push_back(std::move(command));
    wake_receiver = std::exchange(receiver_sleeping_, false);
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
      not_empty_.wait(lock);
    }
    receiver_sleeping_ = false;
    if (waiting_.empty()) {
      return false;
    }
    // Swapping keeps both vectors' storage, so a busy queue allocates nothing.
    out.swap(waiting_);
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
    dropped.swap(waiting_);
  }
  not_full_.notify_all();
  // `dropped` goes out of scope here, outside the lock: unanswered acknowledgements count as done.
}

}  // namespace nuvex::capture::detail
