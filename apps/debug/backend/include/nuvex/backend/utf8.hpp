#pragma once
// UTF-8 checks and the lossy form used wherever outside bytes become text.

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvex::backend {

/// One step through UTF-8 text: the next character's length, or the ill-formed bytes that one
/// U+FFFD replaces (the maximal subpart, as Unicode recommends).
struct Utf8Step {
  std::size_t length = 0;  ///< bytes taken (at least 1 for non-empty input)
  bool valid = false;      ///< false: these bytes are ill-formed
};

/// Reads the character at the start of `bytes` (not empty).
Utf8Step next_utf8(std::string_view bytes) noexcept;

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace nuvex::backend
