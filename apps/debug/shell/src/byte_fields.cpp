#include "byte_fields.hpp"

#include <vector>

namespace nuvex::shell::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBytesKey = "\"bytes\":[";

// The index just past the string that opens at `at` (a quotation mark); npos when unterminated.
std::size_t skip_string(std::string_view json, std::size_t at) {
  for (std::size_t i = at + 1; i < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Reads the byte list whose first element starts at `at` (just past the '['), into `bytes`.
// Answers the index just past the ']', or npos when the list is not one of plain bytes.
std::size_t read_byte_list(std::string_view json, std::size_t at,
                           std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::size_t i = at;
  if (i < json.size() && json[i] == ']') return i + 1;
  for (;;) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < json.size() && json[i] >= '0' && json[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(json[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && json[start] == '0'))
      return std::string_view::npos;
    bytes.push_back(static_cast<std::uint8_t>(value));
    if (i >= json.size()) return std::string_view::npos;
    if (json[i] == ']') return i + 1;
    if (json[i] != ',') return std::string_view::npos;
    ++i;
  }
}

}  // namespace

bool carries_bytes(std::string_view event) { return event == "debug:rx" || event == "debug:tx"; }

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t n = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
  out += kAlphabet[(n >> 18) & 63];
  out += kAlphabet[(n >> 12) & 63];
  out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  out += '=';
}

std::optional<std::string> bytes_as_base64(std::string_view json) {
  std::string out;
  out.reserve(json.size() / 2);
  std::vector<std::uint8_t> bytes;
  std::size_t copied = 0;  // json[0, copied) is in `out` already
  std::size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '"') {
      ++i;
      continue;
    }
    // A string; only one that is the key "bytes" followed by a list matters. Keys and string
    // values alike are skipped whole, so nothing inside a string is ever taken for a key.
    if (json.compare(i, kBytesKey.size(), kBytesKey) != 0) {
      i = skip_string(json, i);
      if (i == std::string_view::npos) return std::nullopt;
      continue;
    }
    std::size_t list = i + kBytesKey.size();
    std::size_t end = read_byte_list(json, list, bytes);
    if (end == std::string_view::npos) return std::nullopt;
    out.append(json.substr(copied, list - 1 - copied));  // up to and with "bytes":
    out += '"';
    append_base64(out, bytes);
    out += '"';
    copied = i = end;
  }
  out.append(json.substr(copied));
  return out;
}

}  // namespace nuvex::shell::detail
