#include <nuvex/runtime/wait_ready.hpp>

#include <poll.h>
#include <cerrno>
#include <random>

namespace nuvex::runtime {

namespace detail {

bool poll_readable(int fd) noexcept {
  pollfd entry{fd, POLLIN, 0};
  int result = 0;
  do {
    result = ::poll(&entry, 1, 0);
  } while (result < 0 && errno == EINTR);
  // A failed poll counts as ready too: the caller's read then reports the error.
  return result != 0;
}

}  // namespace detail

BranchPicker::BranchPicker()
    : source_([engine = std::minstd_rand(std::random_device{}())](std::size_t count) mutable {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
      }) {}

BranchPicker::BranchPicker(Source source) : source_(std::move(source)) {}

BranchPicker BranchPicker::starting_at(std::size_t index) {
  return BranchPicker([index](std::size_t) { return index; });
}

std::size_t BranchPicker::start(std::size_t count) {
  return count == 0 ? 0 : source_(count) % count;
}

}  // namespace nuvex::runtime
