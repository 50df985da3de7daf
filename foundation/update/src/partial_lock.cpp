#include "partial_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <nuvex/base/os_error.hpp>

namespace nuvex::update::detail {
namespace {

// One mutex per partial path, kept while some download holds or waits for it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::shared_ptr<std::mutex> process_mutex(const std::string& key) {
  Registry& reg = registry();
  std::lock_guard guard(reg.mutex);
  auto& slot = reg.locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

Expected<std::unique_ptr<PartialLock>, std::string> PartialLock::acquire(
    const std::filesystem::path& partial) {
  std::string key = std::filesystem::absolute(partial).lexically_normal().string();
  std::unique_ptr<PartialLock> lock(new PartialLock(key, process_mutex(key)));
  lock->mutex_->lock();

  // flock the file itself; after waiting, make sure the path still names the locked file
  // (the holder may have renamed or deleted it), else start over with the new one.
  for (;;) {
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      return unexpected(base::os_error_message(errno));  // the destructor releases the mutex
    // A file system without flock still has the process lock, so its failure is not fatal.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) != 0) {
      const int error = errno;
      ::close(fd);
      return unexpected(base::os_error_message(error));
    }
    if (::stat(partial.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      lock->fd_ = fd;
      lock->size_ = static_cast<std::uint64_t>(held.st_size);
      return lock;
    }
    ::close(fd);
  }
}

PartialLock::~PartialLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  release_process_lock();
}

void PartialLock::release_process_lock() {
  mutex_->unlock();
  Registry& reg = registry();
  std::lock_guard guard(reg.mutex);
  auto found = reg.locks.find(key_);
  if (found != reg.locks.end() && found->second == mutex_ && mutex_.use_count() == 2)
    reg.locks.erase(found);
  mutex_.reset();
}

}  // namespace nuvex::update::detail
