#include "text.hpp"

#include <algorithm>
#include <iterator>

namespace nuvex::core::detail {
namespace {

struct LowerRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};
struct LowerSpecial {
  char32_t code;
  char32_t lower[3];
  int length;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

constexpr char32_t capital_sigma = 0x3A3;
constexpr char32_t small_sigma = 0x3C3;
constexpr char32_t final_sigma = 0x3C2;

// One decoded code point; `valid` is false for a byte that starts no well-formed sequence.
struct Decoded {
  char32_t code;
  std::size_t length;
  bool valid;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return {lead, 1, false};
  }
  if (pos + length > text.size()) return {lead, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {lead, 1, false};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {lead, 1, false};
  }
  return {code, length, true};
}

// Decodes the code point that ends just before `end`.
Decoded decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  Decoded d = decode_at(text, start);
  if (!d.valid || start + d.length != end) {
    return {static_cast<unsigned char>(text[end - 1]), 1, false};
  }
  return d;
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

bool is_case_ignorable(char32_t c) { return in_ranges(case_ignorable_ranges, c); }
bool is_cased(char32_t c) { return in_ranges(cased_ranges, c); }

char32_t simple_lower(char32_t c) {
  const auto* it = std::upper_bound(std::begin(lower_runs), std::end(lower_runs), c,
                                    [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(lower_runs)) return c;
  const LowerRun& run = *std::prev(it);
  if (c > run.last || (c - run.first) % static_cast<char32_t>(run.stride) != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

// Capital sigma becomes final sigma after a cased letter and not before one, skipping
// case-ignorable characters on both sides.
bool sigma_is_final(std::string_view text, std::size_t pos, std::size_t length) {
  std::size_t back = pos;
  bool cased_before = false;
  while (back > 0) {
    const Decoded d = decode_before(text, back);
    back -= d.length;
    if (d.valid && is_case_ignorable(d.code)) continue;
    cased_before = d.valid && is_cased(d.code);
    break;
  }
  if (!cased_before) return false;
  std::size_t ahead = pos + length;
  while (ahead < text.size()) {
    const Decoded d = decode_at(text, ahead);
    ahead += d.length;
    if (d.valid && is_case_ignorable(d.code)) continue;
    return !(d.valid && is_cased(d.code));
  }
  return true;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.code)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const Decoded d = decode_before(text, end);
    if (!d.valid || !is_white_space(d.code)) break;
    end -= d.length;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid) {
      out.push_back(text[pos]);
    } else if (d.code < 0x80) {
      const char c = static_cast<char>(d.code);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (d.code == capital_sigma) {
      append_utf8(out, sigma_is_final(text, pos, d.length) ? final_sigma : small_sigma);
    } else {
      const auto* special = std::find_if(std::begin(lower_specials), std::end(lower_specials),
                                         [&](const LowerSpecial& s) { return s.code == d.code; });
      if (special != std::end(lower_specials)) {
        for (int i = 0; i < special->length; ++i) append_utf8(out, special->lower[i]);
      } else {
        append_utf8(out, simple_lower(d.code));
      }
    }
    pos += d.length;
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace nuvex::core::detail
