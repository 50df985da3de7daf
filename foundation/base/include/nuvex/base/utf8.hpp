#pragma once
// UTF-8: validation, the lossy form used wherever outside bytes become text, decoding and
// trimming of Unicode white space. Well-formed means no overlong forms, no surrogates and
// nothing past U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::base {

/// One step through UTF-8 text: the next character's length, or the ill-formed bytes that one
/// U+FFFD replaces (the maximal subpart, as Unicode recommends).
struct Utf8Step {
  std::size_t length = 0;  ///< bytes taken (at least 1 for non-empty input)
  bool valid = false;      ///< false: these bytes are ill-formed
};

/// Reads the character at the start of `bytes` (not empty).
Utf8Step next_utf8(std::string_view bytes) noexcept;

/// A decoded character: its code point and its length in bytes.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};

/// The well-formed character at the start of `bytes`; none when it is empty or ill-formed.
std::optional<Utf8Char> decode_utf8(std::string_view bytes) noexcept;

/// The well-formed character that ends `bytes`; none when it is empty or ends ill-formed.
std::optional<Utf8Char> decode_last_utf8(std::string_view bytes) noexcept;

/// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code);

/// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

/// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string utf8_lossy(std::string_view bytes);

/// True for the code points with the Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// `text` without Unicode white space at both ends; ill-formed bytes are never trimmed and stop
/// the trimming where they stand.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace nuvex::base
