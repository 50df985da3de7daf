#pragma once
// Writes bytes as a C++ string literal, the form the compiler reads fastest.

#include <cstdint>
#include <cstdio>
#include <span>

namespace nuvex::shell::tools {

/// Writes `bytes` as consecutive "\xHH" literals, 64 bytes a line.
inline void write_byte_literal(std::FILE* out, std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::fputs("    \"", out);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 64 == 0) std::fputs("\"\n    \"", out);
    char escape[4] = {'\\', 'x', digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    std::fwrite(escape, 1, sizeof escape, out);
  }
  std::fputs("\"", out);
}

}  // namespace nuvex::shell::tools
