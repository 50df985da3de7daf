#include "line_output.hpp"

#include <cerrno>

#include <unistd.h>

namespace nuvex::headless {

void LineOutput::write_line(std::string_view line) { write_line_parts({line}); }

void LineOutput::write_line_parts(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(mutex_);
  for (std::string_view line : parts) write_locked(line);
}

void LineOutput::write_locked(std::string_view line) {
  while (!broken_ && !line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      break;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace nuvex::headless
