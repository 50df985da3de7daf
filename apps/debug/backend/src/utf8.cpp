#include <nuvex/backend/utf8.hpp>

#include <cstdint>

namespace nuvex::backend {

// Well-formed sequences per the Unicode table: the first byte fixes the length and the allowed
// range of the second byte; later bytes are 80..BF. An ill-formed sequence is replaced up to
// (not including) the first byte that breaks it, so the maximal subpart counts as one.
Utf8Step next_utf8(std::string_view bytes) noexcept {
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 == 0xE0) {
    length = 3, low = 0xA0;
  } else if (b0 == 0xED) {
    length = 3, high = 0x9F;
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    length = 3;
  } else if (b0 == 0xF0) {
    length = 4, low = 0x90;
  } else if (b0 == 0xF4) {
    length = 4, high = 0x8F;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    length = 4;
  } else {
    return {1, false};  // 80..C1, F5..FF never start a character
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {i, false};
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return {i, false};
  }
  return {length, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = next_utf8(bytes.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = next_utf8(bytes.substr(i));
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

}  // namespace nuvex::backend
