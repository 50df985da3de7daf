#pragma once
// A file written through a fixed 8192-byte buffer, with every failure returned as a value.

#include <nuvex/core/io_error.hpp>
#include <nuvex/runtime/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace nuvex::capture::detail {

/// Size of the output buffer in front of every capture file.
inline constexpr std::size_t kPcapBufferBytes = 8192;

/// An open file behind an output buffer. Small writes gather in the buffer; a write that does
/// not fit goes out together with the buffered bytes in one system call.
class BufferedFile {
 public:
  /// Creates (or truncates) `path` for writing, mode 0666 before the process's mask.
  static Expected<BufferedFile, core::IoError> create(const std::filesystem::path& path);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  /// Closes the descriptor without writing out the buffer (call `close` for that).
  ~BufferedFile();

  /// Appends `first` then `second`. After a failure the buffered bytes are gone.
  Expected<void, core::IoError> write(std::span<const std::uint8_t> first,
                                      std::span<const std::uint8_t> second = {});
  /// Writes out the buffered bytes.
  Expected<void, core::IoError> flush();
  /// Writes out the buffered bytes and closes the file; the first failure is returned.
  Expected<void, core::IoError> close();

 private:
  explicit BufferedFile(int fd);
  // Writes the buffered bytes, then `first` and `second`, with as few system calls as it can.
  Expected<void, core::IoError> write_through(std::span<const std::uint8_t> first,
                                              std::span<const std::uint8_t> second);

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace nuvex::capture::detail
