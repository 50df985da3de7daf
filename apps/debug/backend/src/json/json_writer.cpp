#include <nuvex/backend/json_writer.hpp>
#include <nuvex/base/utf8.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace nuvex::backend {
namespace {

// Decimal text of every byte value, padded to four characters so one fixed-size copy writes
// a number and its following comma slot; `length` says how many characters count.
struct ByteText {
  std::array<char, 4> chars;
  std::uint8_t length;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (int value = 0; value < 256; ++value) {
    ByteText& entry = table[static_cast<std::size_t>(value)];
    entry.chars = {',', ',', ',', ','};
    if (value >= 100) {
      entry.chars[0] = static_cast<char>('0' + value / 100);
      entry.chars[1] = static_cast<char>('0' + value / 10 % 10);
      entry.chars[2] = static_cast<char>('0' + value % 10);
      entry.length = 3;
    } else if (value >= 10) {
      entry.chars[0] = static_cast<char>('0' + value / 10);
      entry.chars[1] = static_cast<char>('0' + value % 10);
      entry.length = 2;
    } else {
      entry.chars[0] = static_cast<char>('0' + value);
      entry.length = 1;
    }
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

// Bytes a JSON string cannot hold as they are: control characters, '"', '\\'; and every byte
// from 0x80 up, which must be checked as UTF-8.
constexpr std::array<bool, 256> make_special() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return table;
}

constexpr std::array<bool, 256> kSpecial = make_special();

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes written per piece: each piece is assembled in a small buffer on the stack and appended
// whole, so the line grows without first being filled with zeros to its worst-case size.
constexpr std::size_t kBytesPerPiece = 1536;  // a multiple of three: base64 groups stay whole

void append_decimal_bytes(std::string& out, std::span<const std::uint8_t> values) {
  if (values.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  // Three digits and a comma per byte at most; four more for the padding of the last copy.
  char piece[kBytesPerPiece * 4 + 4];
  for (std::size_t at = 0; at < values.size(); at += kBytesPerPiece) {
    char* cursor = piece;
    for (const std::uint8_t value :
         values.subspan(at, std::min(kBytesPerPiece, values.size() - at))) {
      const ByteText& entry = kByteTexts[value];
      std::memcpy(cursor, entry.chars.data(), 4);  // the padding is commas
      cursor += entry.length + 1;
    }
    out.append(piece, static_cast<std::size_t>(cursor - piece));
  }
  out.back() = ']';  // in place of the last comma
}

// A quoted base64 string: four characters for every three bytes, the last group padded.
void append_base64_bytes(std::string& out, std::span<const std::uint8_t> values) {
  out.push_back('"');
  char piece[kBytesPerPiece / 3 * 4 + 4];
  for (std::size_t at = 0; at < values.size(); at += kBytesPerPiece) {
    const std::span<const std::uint8_t> group =
        values.subspan(at, std::min(kBytesPerPiece, values.size() - at));
    char* cursor = piece;
    std::size_t i = 0;
    for (; i + 3 <= group.size(); i += 3) {
      const std::uint32_t n =
          (std::uint32_t{group[i]} << 16) | (std::uint32_t{group[i + 1]} << 8) | group[i + 2];
      cursor[0] = kBase64Alphabet[(n >> 18) & 63];
      cursor[1] = kBase64Alphabet[(n >> 12) & 63];
      cursor[2] = kBase64Alphabet[(n >> 6) & 63];
      cursor[3] = kBase64Alphabet[n & 63];
      cursor += 4;
    }
    if (const std::size_t rest = group.size() - i; rest != 0) {  // the last piece only
      std::uint32_t n = std::uint32_t{group[i]} << 16;
      if (rest == 2) n |= std::uint32_t{group[i + 1]} << 8;
      cursor[0] = kBase64Alphabet[(n >> 18) & 63];
      cursor[1] = kBase64Alphabet[(n >> 12) & 63];
      cursor[2] = rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
      cursor[3] = '=';
      cursor += 4;
    }
    out.append(piece, static_cast<std::size_t>(cursor - piece));
  }
  out.push_back('"');
}

// The mark, the count and the bytes as they are.
void append_attached_bytes(std::string& out, std::span<const std::uint8_t> values) {
  out.push_back(kAttachedBytesMark);
  append_le32(out, static_cast<std::uint32_t>(values.size()));
  out.append(reinterpret_cast<const char*>(values.data()), values.size());
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char text[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(text, sizeof text);
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    out.append(text.data() + run_start, i - run_start);
    if (c < 0x80) {
      append_escape(out, c);
      ++i;
    } else {
      const base::Utf8Step step = base::next_utf8(text.substr(i));
      if (step.valid) {
        out.append(text.data() + i, step.length);
      } else {
        out.append("\xEF\xBF\xBD");
      }
      i += step.length;
    }
    run_start = i;
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json_bytes(std::string& out, std::span<const std::uint8_t> values, BytesForm form) {
  switch (form) {
    case BytesForm::base64: append_base64_bytes(out, values); return;
    case BytesForm::attached: append_attached_bytes(out, values); return;
    case BytesForm::decimal: append_decimal_bytes(out, values); return;
  }
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_ = true;
}

void JsonWriter::end_object() {
  out_.push_back('}');
  first_ = false;
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_ = true;
}

void JsonWriter::end_array() {
  out_.push_back(']');
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  append_json_string(out_, name);
  out_.push_back(':');
  first_ = false;
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  fmt::format_int text(value);
  out_.append(text.data(), text.size());
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void JsonWriter::bytes(std::span<const std::uint8_t> values, BytesForm form) {
  before_value();
  append_json_bytes(out_, values, form);
}

void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

}  // namespace nuvex::backend
