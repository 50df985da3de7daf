#include "line_output.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

namespace nuvex::headless {
namespace {

// Pieces handed to one writev at most (the kernel takes up to IOV_MAX, at least 1024).
constexpr std::size_t kMaxPieces = 64;

}  // namespace

void LineOutput::write_line(std::string_view line) { write_line_parts({line}); }

void LineOutput::write_line_parts(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(mutex_);
  write_locked(parts);
}

// One writev for the whole line where the descriptor takes it; after a short write the next
// one starts at the first byte not yet written.
void LineOutput::write_locked(std::initializer_list<std::string_view> parts) {
  std::vector<iovec> pieces;
  pieces.reserve(parts.size());
  for (std::string_view part : parts)
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  iovec* next = pieces.data();
  std::size_t count = pieces.size();
  while (!broken_ && count != 0) {
    const ssize_t n = ::writev(fd_, next, static_cast<int>(std::min(count, kMaxPieces)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      break;
    }
    auto written = static_cast<std::size_t>(n);
    for (; count != 0 && written >= next->iov_len; ++next, --count) written -= next->iov_len;
    if (written != 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

}  // namespace nuvex::headless
