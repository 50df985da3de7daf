#pragma once
// Trimming of Unicode white space (the White_Space property) from both ends of UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvex::debug_core {

/// True for the code points with the Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace detail {

/// The code point starting at `at` and its length in bytes; none for a malformed sequence.
inline std::optional<std::pair<char32_t, std::size_t>> decode_utf8_at(std::string_view text,
                                                                      std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  return std::pair{c, length};
}

}  // namespace detail

/// `text` without the Unicode white space at its start and end.
inline std::string_view trim_unicode_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = detail::decode_utf8_at(text, begin);
    if (!decoded || !is_unicode_space(decoded->first)) break;
    begin += decoded->second;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto decoded = detail::decode_utf8_at(text, start);
    if (!decoded || start + decoded->second != end || !is_unicode_space(decoded->first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace nuvex::debug_core
