/*
 * UTF-8 helpers: a lossy conversion that replaces ill-formed bytes, trimming of Unicode white
 * space at both ends, a strict unsigned parse and the text of an errno value. sequence_length
 * checks one sequence against the well-formed byte ranges and also reports how many bytes an
 * ill-formed one spans, which both the conversion and the trim depend on.
 */
#include "text.hpp"

#include <system_error>

namespace nuvex::update::detail {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `at`, or the length of its maximal ill-formed
// prefix as a negative number (at least -1).
int sequence_length(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 requires a second byte of at least A0 to reject overlong forms, and ED caps it at 9F to
    // exclude surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 rejects overlong four-byte forms, and F4 caps the result at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes are each one ill-formed byte.
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    // A sequence cut off by the end counts as one ill-formed run, e.g. E2 82 at the end returns -2
    // and becomes a single replacement.
    if (at + i >= s.size()) return -i;
    const auto byte = static_cast<unsigned char>(s[at + i]);
    const bool ok = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!ok) return -i;
  }
  return length;
}

// Decodes the code point of a well-formed sequence.
char32_t decode(std::string_view s, std::size_t at, int length) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (length == 1) return lead;
  // The mask keeps the lead's payload bits, e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run_start = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int length = sequence_length(bytes, at);
    if (length > 0) {
      at += static_cast<std::size_t>(length);
      continue;
    }
    // Valid bytes are copied a whole run at a time, so "a\xFFb" becomes "a", the replacement, then
    // "b".
    out.append(bytes.substr(run_start, at - run_start));
    out.append(replacement);
    at += static_cast<std::size_t>(-length);
    run_start = at;
  }
  out.append(bytes.substr(run_start));
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const int length = sequence_length(text, begin);
    if (length <= 0 || !is_white_space(decode(text, begin, length))) break;
    begin += static_cast<std::size_t>(length);
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const int length = sequence_length(text, start);
    if (length <= 0 || start + static_cast<std::size_t>(length) != end ||
        !is_white_space(decode(text, start, length))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // One leading '+' is accepted; a '-' or a lone "+" gives nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before overflow: for "18446744073709551616" the last step has value
    // 1844674407370955161 above (2^64 - 1 - 6) / 10 = 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string os_error_text(int errno_value) {
  return std::error_code(errno_value, std::system_category()).message();
}

}  // namespace nuvex::update::detail
