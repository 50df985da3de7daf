#include <nuvex/runtime/detail/wait_list.hpp>

namespace nuvex::runtime::detail {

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
