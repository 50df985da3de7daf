#include <nuvex/base/utf8.hpp>

#include <cstdint>

namespace nuvex::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char byte) { return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80; }

}  // namespace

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
    length = 3, low = 0xA0;  // no overlong forms
  } else if (b0 == 0xED) {
    length = 3, high = 0x9F;  // no surrogates
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    length = 3;
  } else if (b0 == 0xF0) {
    length = 4, low = 0x90;  // no overlong forms
  } else if (b0 == 0xF4) {
    length = 4, high = 0x8F;  // nothing past U+10FFFF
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

std::optional<Utf8Char> decode_utf8(std::string_view bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const Utf8Step step = next_utf8(bytes);
  if (!step.valid) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (step.length == 1) return Utf8Char{lead, 1};
  char32_t code = lead & (0x7F >> step.length);
  for (std::size_t i = 1; i < step.length; ++i) {
    code = (code << 6) | (static_cast<std::uint8_t>(bytes[i]) & 0x3F);
  }
  return Utf8Char{code, step.length};
}

std::optional<Utf8Char> decode_last_utf8(std::string_view bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  // A character has at most three continuation bytes after its lead byte.
  std::size_t start = bytes.size() - 1;
  while (start > 0 && bytes.size() - start < 4 && is_continuation(bytes[start])) --start;
  const auto decoded = decode_utf8(bytes.substr(start));
  if (!decoded || start + decoded->length != bytes.size()) return std::nullopt;
  return decoded;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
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
  // Well-formed runs are copied whole; only the ill-formed pieces are looked at one by one.
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = next_utf8(bytes.substr(i));
    if (!step.valid) {
      out.append(bytes.substr(run_start, i - run_start));
      out.append(kReplacement);
      run_start = i + step.length;
    }
    i += step.length;
  }
  out.append(bytes.substr(run_start));
  return out;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto first = decode_utf8(text);
    if (!first || !is_unicode_space(first->code)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    const auto last = decode_last_utf8(text);
    if (!last || !is_unicode_space(last->code)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

}  // namespace nuvex::base
