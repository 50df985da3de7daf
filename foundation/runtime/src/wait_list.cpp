/*
 * Keeps the books for parked asynchronous operations. WaitList is a FIFO in which each parked node
 * records its own list iterator, so removal takes constant time, and a queued_ flag says whether
 * the node is still listed. ParkedService holds every registered operation in live_, so claim()
 * can take one exactly once and shutdown() can abandon the rest.
 */
#include <nuvex/runtime/detail/wait_list.hpp>

namespace nuvex::runtime::detail {

bool ParkedBase::claim() {
  ParkedService* service = service_.load(std::memory_order_acquire);
  // An operation never added, or whose service has shut down, has no service and cannot be
  // claimed.
  return service != nullptr && service->claim(*this);
}

void ParkedService::add(const std::shared_ptr<ParkedBase>& parked) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;  // never registered: it can no longer complete
  parked->service_.store(this, std::memory_order_release);
  parked->registered_ = true;
  live_.push_back(parked);
  parked->registry_position_ = std::prev(live_.end());
}

bool ParkedService::claim(ParkedBase& parked) {
  std::shared_ptr<ParkedBase> released;  // dropped after unlocking
  std::lock_guard lock(mutex_);
  // Clearing registered_ makes any second claim fail, so only one path completes the operation.
  if (!parked.registered_) return false;
  parked.registered_ = false;
  released = std::move(*parked.registry_position_);
  live_.erase(parked.registry_position_);
  return true;
}

void ParkedService::shutdown() {
  std::list<std::shared_ptr<ParkedBase>> abandoned;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    abandoned.swap(live_);
    for (auto& parked : abandoned) {
      parked->registered_ = false;
      parked->service_.store(nullptr, std::memory_order_release);  // this service goes away
    }
  }
  // Outside the lock: destroying a handler tears its frame down, which may release guards and
  // so complete other parked operations.
  for (auto& parked : abandoned) parked->abandon();
}

void WaitList::push_back(std::shared_ptr<ParkedBase> parked) {
  ParkedBase& node = *parked;
  items_.push_back(std::move(parked));
  node.position_ = std::prev(items_.end());
  node.queued_ = true;
}

std::shared_ptr<ParkedBase> WaitList::pop_front() {
  if (items_.empty()) return nullptr;
  std::shared_ptr<ParkedBase> parked = std::move(items_.front());
  items_.pop_front();
  parked->queued_ = false;
  return parked;
}

const ParkedBase* WaitList::front() const noexcept {
  return items_.empty() ? nullptr : items_.front().get();
}

bool WaitList::remove(const std::shared_ptr<ParkedBase>& parked) {
  // A node already popped, taken or removed is no longer listed and its position_ is stale, so it
  // must not be erased.
  if (!parked->queued_) return false;
  parked->queued_ = false;
  items_.erase(parked->position_);
  return true;
}

std::list<std::shared_ptr<ParkedBase>> WaitList::take_all() {
  std::list<std::shared_ptr<ParkedBase>> taken;
  taken.swap(items_);
  for (auto& parked : taken) parked->queued_ = false;
  return taken;
}

}  // namespace nuvex::runtime::detail
