#include "line_output.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvex::headless {
namespace {

// Pieces handed to one writev at most (the kernel takes up to IOV_MAX, at least 1024).
constexpr std::size_t kMaxPieces = 64;

// A pipe or terminal opened again through /proc is a new open file description: making it
// non-blocking reaches no other holder of the same output (a shell, a sibling process).
int reopen_non_blocking(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

LineOutput::LineOutput(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {
  if (stop_fd_ < 0) return;  // nothing to wait for besides room: plain blocking writes
  struct stat info{};
  if (::fstat(fd_, &info) != 0) return;
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) own_fd_ = reopen_non_blocking(fd_);
  socket_ = S_ISSOCK(info.st_mode);
  // A regular file never waits for a reader; without /proc the writes block as before.
}

LineOutput::~LineOutput() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

void LineOutput::write_line(std::string_view line) { write_line_parts({line}); }

void LineOutput::write_line_parts(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(mutex_);
  write_locked(parts);
}

void LineOutput::write_line_in_pieces(
    const std::function<void(std::string& buffer, const Flush& flush)>& fill) {
  std::lock_guard lock(mutex_);
  pieces_.clear();
  bool written = false;  // some of the line is out
  const Flush flush = [&](std::string& buffer) {
    write_locked({buffer});
    buffer.clear();
    written = true;
  };
  try {
    fill(pieces_, flush);
  } catch (...) {
    pieces_.clear();
    if (written) write_locked({"\n"});
    throw;
  }
  write_locked({pieces_});
  pieces_.clear();
}

long LineOutput::write_some(iovec* pieces, int count) const {
  if (own_fd_ >= 0) return ::writev(own_fd_, pieces, count);
  if (socket_) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return ::writev(fd_, pieces, count);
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
    const long n = write_some(next, static_cast<int>(std::min(count, kMaxPieces)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room()) continue;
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

bool LineOutput::wait_for_room() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    pollfd ready[2] = {{own_fd_ >= 0 ? own_fd_ : fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
    const nfds_t count = give_up_at_ || stop_fd_ < 0 ? 1 : 2;
    int timeout = -1;
    if (give_up_at_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*give_up_at_ - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    const int n = ::poll(ready, count, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (count == 2 && ready[1].revents != 0) {
      give_up_at_ = Clock::now() + stop_grace;
      continue;
    }
    if (ready[0].revents != 0) return true;  // room, or an error that the write reports
  }
}

}  // namespace nuvex::headless
