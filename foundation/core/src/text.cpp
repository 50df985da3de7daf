/*
 * Lower-cases UTF-8 text one decoded character at a time. ASCII letters are shifted directly.
 * Capital sigma takes its final or small form from the letters around it in the input. Code points
 * in the special table expand to their listed sequence, and every other code point goes through a
 * binary search of stride/delta runs. A byte that starts no valid character is copied alone, and
 * the next step decodes from the following byte. Every table searched with upper_bound must be
 * sorted by its first code point.
 */
#include "text.hpp"

#include <algorithm>
#include <iterator>

#include <nuvex/base/utf8.hpp>

namespace nuvex::core::detail {
namespace {

// A run from first to last in which every stride-th code point lowers by adding delta. With first
// 10, stride 2 and delta 1, code 14 becomes 15, and 15 stays unchanged.
struct LowerRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};
// Only the first `length` entries of lower are emitted for code.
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

// Capital sigma is handled before the special and run tables, so any entry for it there is never
// reached.
constexpr char32_t capital_sigma = 0x3A3;
constexpr char32_t small_sigma = 0x3C3;
constexpr char32_t final_sigma = 0x3C2;

// One step of the lower-casing: a well-formed character, or one byte that starts none.
struct Decoded {
  char32_t code;
  std::size_t length;
  bool valid;
};

// A failed decode reports the byte at pos with length 1, so callers always advance. pos must be
// below text.size().
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto decoded = base::decode_utf8(text.substr(pos));
  if (!decoded) return {static_cast<unsigned char>(text[pos]), 1, false};
  return {decoded->code, decoded->length, true};
}

// Decodes the code point that ends just before `end`.
Decoded decode_before(std::string_view text, std::size_t end) {
  // end must be above zero. A failed decode steps back exactly one byte.
  const auto decoded = base::decode_last_utf8(text.substr(0, end));
  if (!decoded) return {static_cast<unsigned char>(text[end - 1]), 1, false};
  return {decoded->code, decoded->length, true};
}

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  // upper_bound finds the first range starting above c, so only the range before it can hold c.
  // With {10,20},{30,40}: c=25 lands on {30,40}, the previous range ends at 20, so the result is
  // false. c=5 lands on the first range and is rejected at once.
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

bool is_case_ignorable(char32_t c) { return in_ranges(case_ignorable_ranges, c); }
bool is_cased(char32_t c) { return in_ranges(cased_ranges, c); }

char32_t simple_lower(char32_t c) {
  const auto* it = std::ranges::upper_bound(lower_runs, c, {}, &LowerRun::first);
  if (it == std::begin(lower_runs)) return c;
  const LowerRun& run = *std::prev(it);
  // A code past the run's end, or off its stride, is returned unchanged. The delta is added in 64
  // bits so that a negative delta cannot wrap.
  if (c > run.last || (c - run.first) % static_cast<char32_t>(run.stride) != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

// Capital sigma becomes final sigma after a cased letter and not before one, skipping
// case-ignorable characters on both sides.
bool sigma_is_final(std::string_view text, std::size_t pos, std::size_t length) {
  // The backward scan skips case-ignorable characters. The first other character decides, and an
  // invalid byte counts as not cased. In "ΟΔΟΣ" the letter before Σ is cased. In "ΣA" nothing
  // precedes, so the result is small sigma.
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
  // The forward scan works the same way. Reaching the end of the text means no cased letter
  // follows, so the sigma is final.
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
      // The context is judged on the input text, not on the output already lowered.
      base::append_utf8(out, sigma_is_final(text, pos, d.length) ? final_sigma : small_sigma);
    } else {
      const auto* special = std::ranges::find(lower_specials, d.code, &LowerSpecial::code);
      if (special != std::end(lower_specials)) {
        for (int i = 0; i < special->length; ++i) base::append_utf8(out, special->lower[i]);
      } else {
        base::append_utf8(out, simple_lower(d.code));
      }
    }
    pos += d.length;
  }
  return out;
}

}  // namespace nuvex::core::detail
