/*
 * Validates UTF-8 one sequence at a time: utf8_sequence_length takes the length and payload bits
 * from the lead byte, checks each continuation byte, and rejects overlong, surrogate and
 * out-of-range values. is_valid_utf8 walks the string with it and fails at the first 0.
 */
#include "utf8.hpp"

namespace nuvex::log::detail {

std::size_t utf8_sequence_length(std::string_view bytes) noexcept {
  if (bytes.empty()) {
    return 0;
  }
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t min_code = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, min_code = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, min_code = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, min_code = 0x10000;
  } else {
    return 0;
  }
  // A truncated sequence at the end of the input counts as invalid.
  if (bytes.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits; for 0xC3 0xA9, code = (0x03 << 6) | 0x29 = 0xE9, which
    // is at least 0x80, so the length is 2.
    code = (code << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (code < min_code || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes);
    if (length == 0) {
      return false;
    }
    bytes.remove_prefix(length);
  }
  return true;
}

}  // namespace nuvex::log::detail
