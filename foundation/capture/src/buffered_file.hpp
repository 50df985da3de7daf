#pragma once
// A file written through a fixed 8192-byte buffer, with every failure returned as a value.

#include <nuvex/base/expected.hpp>
#include <nuvex/core/io_error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include <sys/uio.h>

namespace nuvex::capture::detail {

/// Size of the output buffer in front of every capture file.
inline constexpr std::size_t kPcapBufferBytes = 8192;

/// An open file behind an output buffer. Small pieces are copied into the buffer; large ones
/// are kept by reference and go out together with the buffered bytes in one gathering system
/// call, so a large record costs no copy and no system call of its own.
class BufferedFile {
 public:
  /// Creates (or truncates) `path` for writing, mode 0666 before the process's mask.
  static Expected<BufferedFile, core::IoError> create(const std::filesystem::path& path);
  /// Takes over `fd`, open for writing.
  static BufferedFile adopt(int fd) { return BufferedFile(fd); }

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  /// Closes the descriptor without writing anything out (call `close` for that).
  ~BufferedFile();

  /// Appends `small` (copied) then `large`. `large` may be kept by reference: its bytes must
  /// stay valid until the next `settle`, `flush` or `close`. After a failure the pending bytes
  /// are gone.
  Expected<void, core::IoError> write(std::span<const std::uint8_t> small,
                                      std::span<const std::uint8_t> large = {});
  /// Writes out whatever is held by reference, so that the caller may release those bytes.
  Expected<void, core::IoError> settle();
  /// Writes out every pending byte.
  Expected<void, core::IoError> flush();
  /// Writes out every pending byte and closes the file; the first failure is returned.
  Expected<void, core::IoError> close();

 private:
  explicit BufferedFile(int fd);
  // Copies `bytes` into the buffer, writing out first when they do not fit.
  Expected<void, core::IoError> append_copy(std::span<const std::uint8_t> bytes);
  // Adds `bytes` by reference, writing out once enough is held.
  Expected<void, core::IoError> append_reference(std::span<const std::uint8_t> bytes);

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;        // bytes of buffer_ in use
  std::size_t referenced_ = 0;  // bytes held by reference
  std::vector<iovec> pending_;  // what goes out next, in file order
};

}  // namespace nuvex::capture::detail
