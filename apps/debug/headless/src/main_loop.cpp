#include "main_loop.hpp"

#include <utility>

namespace nuvex::headless {

void MainLoop::post(std::function<void()> fn) {
  if (!fn) return;
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    return;  // `fn` is destroyed here, outside the lock
  }
  queue_.push_back(std::move(fn));
  lock.unlock();
  wake_.notify_one();
}

void MainLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(nullptr);
  }
  wake_.notify_one();
}

void MainLoop::run() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty(); });
      next = std::move(queue_.front());
      queue_.pop_front();
      if (!next) {
        ended_ = true;
        std::deque<std::function<void()>> late = std::move(queue_);
        lock.unlock();
        return;  // functions posted after the quit request are dropped with `late`
      }
    }
    next();
  }
}

}  // namespace nuvex::headless
