#include "buffered_file.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace nuvex::capture::detail {

Expected<BufferedFile, core::IoError> BufferedFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return nuvex::unexpected(core::IoError::from_errno(errno));
  }
  return BufferedFile(fd);
}

BufferedFile::BufferedFile(int fd) : fd_(fd), buffer_(new std::uint8_t[kPcapBufferBytes]) {}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Expected<void, core::IoError> BufferedFile::write(std::span<const std::uint8_t> first,
                                                  std::span<const std::uint8_t> second) {
  if (used_ + first.size() + second.size() <= kPcapBufferBytes) {
    if (!first.empty()) {
      std::memcpy(buffer_.get() + used_, first.data(), first.size());
    }
    if (!second.empty()) {
      std::memcpy(buffer_.get() + used_ + first.size(), second.data(), second.size());
    }
    used_ += first.size() + second.size();
    return {};
  }
  return write_through(first, second);
}

Expected<void, core::IoError> BufferedFile::flush() { return write_through({}, {}); }

Expected<void, core::IoError> BufferedFile::close() {
  Expected<void, core::IoError> result = flush();
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && result) {
    result = nuvex::unexpected(core::IoError::from_errno(errno));
  }
  return result;
}

Expected<void, core::IoError> BufferedFile::write_through(std::span<const std::uint8_t> first,
                                                          std::span<const std::uint8_t> second) {
  iovec parts[3] = {
      {buffer_.get(), used_},
      {const_cast<std::uint8_t*>(first.data()), first.size()},
      {const_cast<std::uint8_t*>(second.data()), second.size()},
  };
  used_ = 0;  // whatever happens below, the buffered bytes leave the buffer
  iovec* next = parts;
  int left = 3;
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    const ssize_t written = ::writev(fd_, next, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return nuvex::unexpected(core::IoError::from_errno(errno));
    }
    if (written == 0) {
      return nuvex::unexpected(core::IoError::custom("failed to write whole buffer"));
    }
    // Step past what went out; a short write resumes inside the part it stopped in.
    auto remaining = static_cast<std::size_t>(written);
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

}  // namespace nuvex::capture::detail
