/*
 * Writes a file through a fixed buffer plus a list of `iovec` pieces. Small spans are copied into
 * the buffer, large spans are recorded by pointer, and both go out in file order through one
 * `writev` loop. `pending_` alone decides what is written; `used_` and `referenced_` only decide
 * when to flush. `flush` resets all three whatever the write returned, so a failure loses every
 * pending byte rather than retrying it. Referenced bytes must stay alive until `settle`, `flush`
 * or `close`.
 */
#include "buffered_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace nuvex::capture::detail {
namespace {

// Pieces at least this long are referenced rather than copied.
constexpr std::size_t kReferenceFrom = 512;
// Referenced bytes and pieces held before they are written out.
constexpr std::size_t kMaxReferenced = std::size_t{256} * 1024;
constexpr std::size_t kMaxPieces = 256;

// Writes every piece, resuming after short writes; the pieces are consumed.
Expected<void, core::IoError> write_all(int fd, std::vector<iovec>& pieces) {
  iovec* next = pieces.data();
  std::size_t left = pieces.size();
  while (left > 0) {
    // Empty pieces are stepped over here because a `writev` that writes nothing is treated as a
    // failure below.
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    // `writev` accepts at most `IOV_MAX` entries, so a longer list goes out over several turns of
    // the loop.
    const auto count = static_cast<int>(std::min<std::size_t>(left, IOV_MAX));
    const ssize_t written = ::writev(fd, next, count);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return nuvex::unexpected(core::IoError::from_errno(errno));
    }
    // No progress on a non-empty list would otherwise loop for ever.
    if (written == 0) {
      return nuvex::unexpected(core::IoError::custom("failed to write whole buffer"));
    }
    auto remaining = static_cast<std::size_t>(written);
    // Drops every piece the call finished and trims the first unfinished one. For example, pieces
    // of 100 and 50 bytes with 120 written: the first is dropped and the second becomes base+20,
    // length 30.
    while (left > 0 && remaining >= next->iov_len) {
      remaining -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + remaining;
      next->iov_len -= remaining;
    }
  }
  return {};
}

}  // namespace

Expected<BufferedFile, core::IoError> BufferedFile::create(const std::filesystem::path& path) {
  // Opened without waiting, so a FIFO with no reader fails at once (ENXIO) instead of holding
  // the caller for ever; the writes that follow wait as usual.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    return nuvex::unexpected(core::IoError::from_errno(errno));
  }
  // From here the object owns `fd`, so the early return below closes it through the destructor.
  BufferedFile file(fd);
  if (const int flags = ::fcntl(fd, F_GETFL);
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return nuvex::unexpected(core::IoError::from_errno(errno));
  }
  return file;
}

BufferedFile::BufferedFile(int fd) : fd_(fd), buffer_(new std::uint8_t[kPcapBufferBytes]) {
  // Reserved up front so the piece list does not have to grow between flushes in the usual case.
  pending_.reserve(kMaxPieces + 2);
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      referenced_(std::exchange(other.referenced_, 0)),
      pending_(std::move(other.pending_)) {}

// The descriptor being replaced is closed without writing out its pending bytes, as in the
// destructor.
BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    referenced_ = std::exchange(other.referenced_, 0);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Expected<void, core::IoError> BufferedFile::write(std::span<const std::uint8_t> small,
                                                  std::span<const std::uint8_t> large) {
  // `small` goes first so that it precedes `large` in the file. A copy failure returns before
  // `large` is touched.
  if (auto copied = append_copy(small); !copied) {
    return copied;
  }
  // For example, a record header passed as `small` with a 1500-byte payload keeps the payload by
  // reference, while a 100-byte payload is copied.
  return large.size() >= kReferenceFrom ? append_reference(large) : append_copy(large);
}

Expected<void, core::IoError> BufferedFile::append_copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return {};
  }
  // Flushing empties the buffer, so after it `used_` is 0 and the bytes fit unless they exceed the
  // whole buffer.
  if (used_ + bytes.size() > kPcapBufferBytes) {
    if (auto flushed = flush(); !flushed) {
      return flushed;
    }
    // The caller's bytes become the only piece and are written before returning.
    if (bytes.size() > kPcapBufferBytes) {
      // Larger than the buffer: out at once, so no reference outlives this call.
      pending_.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
      return flush();
    }
  }
  std::uint8_t* at = buffer_.get() + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  // Consecutive copies share one piece.
  if (!pending_.empty() &&
      static_cast<std::uint8_t*>(pending_.back().iov_base) + pending_.back().iov_len == at) {
    pending_.back().iov_len += bytes.size();
  } else {
    pending_.push_back({at, bytes.size()});
  }
  return {};
}

Expected<void, core::IoError> BufferedFile::append_reference(std::span<const std::uint8_t> bytes) {
  pending_.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  referenced_ += bytes.size();
  // Bounds how much caller memory is pinned (256 KiB) and how many pieces one flush gathers.
  if (referenced_ >= kMaxReferenced || pending_.size() >= kMaxPieces) {
    return flush();
  }
  return {};
}

Expected<void, core::IoError> BufferedFile::settle() {
  // Copied bytes may stay buffered; only referenced ones force a write.
  return referenced_ > 0 ? flush() : Expected<void, core::IoError>{};
}

Expected<void, core::IoError> BufferedFile::flush() {
  Expected<void, core::IoError> result = write_all(fd_, pending_);
  // Whatever happened, the pending bytes leave the buffer.
  pending_.clear();
  used_ = 0;
  referenced_ = 0;
  return result;
}

Expected<void, core::IoError> BufferedFile::close() {
  Expected<void, core::IoError> result = flush();
  // A close error is reported only when the flush succeeded, so the first failure wins. `fd_`
  // becomes -1, so the destructor does not close it again.
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && result) {
    result = nuvex::unexpected(core::IoError::from_errno(errno));
  }
  return result;
}

}  // namespace nuvex::capture::detail
