#include <nuvex/runtime/main_thread_hop.hpp>

#include <algorithm>

namespace nuvex::runtime {

BoundedHop::BoundedHop(std::shared_ptr<MainThreadHop> hop, std::size_t max_in_flight)
    : hop_(std::move(hop)),
      in_flight_(std::make_shared<Semaphore>(std::max<std::size_t>(1, max_in_flight))) {}

asio::awaitable<void> BoundedHop::run(std::function<void()> fn) {
  std::shared_ptr<MainThreadHop> hop = hop_;
  std::shared_ptr<Semaphore> in_flight = in_flight_;
  Permit permit = co_await in_flight->acquire();
  // The permit returns when the main thread takes the function (or when the function is
  // destroyed untaken), before the function itself runs.
  hop->post([permit = std::move(permit), fn = std::move(fn)]() mutable {
    permit.release();
    fn();
  });
}

}  // namespace nuvex::runtime
