#pragma once
// Exclusive use of one partial download file, within the process and between processes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nuvex/base/expected.hpp>

namespace nuvex::update::detail {

/// Held while one download uses a partial file; released on destruction. Two downloads into
/// the same partial file would otherwise hash what each streamed while the file mixes both.
class PartialLock {
 public:
  /// Waits for the lock, creating the partial file (mode 0666 before the umask) if it is
  /// missing. The error is the operating system's text.
  static Expected<std::unique_ptr<PartialLock>, std::string> acquire(
      const std::filesystem::path& partial);
  ~PartialLock();
  PartialLock(const PartialLock&) = delete;
  PartialLock& operator=(const PartialLock&) = delete;

  /// The partial file's size when the lock was taken.
  std::uint64_t size() const { return size_; }

 private:
  PartialLock(std::string key, std::shared_ptr<std::mutex> mutex)
      : key_(std::move(key)), mutex_(std::move(mutex)) {}
  void release_process_lock();

  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace nuvex::update::detail
