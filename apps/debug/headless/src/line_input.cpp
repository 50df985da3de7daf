#include "line_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <poll.h>
#include <unistd.h>

namespace nuvex::headless {
namespace {

constexpr std::size_t kReadChunk = std::size_t{1024} * 1024;
// How much the buffer grows when a line does not fit it.
constexpr std::size_t kGrowth = 8;

}  // namespace

void LineInput::read_lines(const std::function<void(std::string_view)>& on_line) const {
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t held = 0;
  std::size_t searched = 0;  // bytes of `buffer` known to hold no line feed
  for (;;) {
    if (!wait_for_input()) return;
    if (capacity < held + kReadChunk) {
      // Grow by much more than the usual doubling: room that is never written costs no
      // memory, and a long line is then moved a few times instead of once per doubling.
      const std::size_t larger = (held + kReadChunk) * kGrowth;
      auto grown = std::make_unique_for_overwrite<char[]>(larger);
      if (held != 0) std::memcpy(grown.get(), buffer.get(), held);
      buffer = std::move(grown);
      capacity = larger;
    }
    const ssize_t n = ::read(fd_, buffer.get() + held, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (;;) {
      const std::size_t from = std::max(start, searched);
      const void* found = std::memchr(buffer.get() + from, '\n', held - from);
      if (found == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
      on_line(std::string_view(buffer.get() + start, end - start));
      start = end + 1;
    }
    if (start != 0) std::memmove(buffer.get(), buffer.get() + start, held - start);
    held -= start;
    searched = held;
  }
  if (held != 0) on_line(std::string_view(buffer.get(), held));
}

bool LineInput::wait_for_input() const {
  if (stop_fd_ < 0) return true;
  pollfd ready[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(ready, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read report it
    if (ready[1].revents != 0) return false;
    return true;  // input, end of input or an error: the read tells which
  }
}

}  // namespace nuvex::headless
