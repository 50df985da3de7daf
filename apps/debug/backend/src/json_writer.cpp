/*
 * Builds JSON text by appending to a std::string. Free functions escape strings and write byte
 * lists as arrays of numbers; JsonWriter adds the separators between items. append_json_string
 * copies runs of plain bytes whole, escapes ASCII specials, and checks each byte from 0x80 up as
 * UTF-8. JsonWriter keeps two flags, first_ (no comma before the next item) and after_key_ (a
 * value directly follows its key), and checks no nesting. Callers must pair each begin with its
 * end and call key before every value inside an object.
 */
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/base/utf8.hpp>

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

// Each entry holds its digits followed by commas up to four characters. For example 7 gives "7,,,"
// with length 1, 42 gives "42,," with length 2, and 255 gives "255," with length 3, so the fourth
// character is always a comma.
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

// Built at compile time, so a byte is written with a table lookup and no division at run time.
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
    // Flush the plain run that ends just before this special byte, so plain text is copied in as
    // few appends as possible.
    out.append(text.data() + run_start, i - run_start);
    if (c < 0x80) {
      append_escape(out, c);
      ++i;
    } else {
      // i advances by step.length whether or not the sequence is valid, so each step of malformed
      // input costs one fixed replacement and never a copy of its bytes.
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
  // Copies the tail run; an empty text gives just the two quotes.
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json_bytes(std::string& out, std::span<const std::uint8_t> values) {
  if (values.empty()) {
    out.append("[]");
    return;
  }
  // Grow once to the worst case (three digits and a comma per byte), write through a pointer,
  // then cut back to what was written.
  const std::size_t start = out.size();
  // One for '[' plus four per value; the extra four are slack beyond the last four-byte copy,
  // which ends at most at start + 1 + 4n.
  out.resize(start + 1 + values.size() * 4 + 4);
  char* cursor = out.data() + start;
  *cursor++ = '[';
  for (const std::uint8_t value : values) {
    const ByteText& entry = kByteTexts[value];
    std::memcpy(cursor, entry.chars.data(), 4);  // the padding is commas
    // Skips the digits and one comma, so the next copy overwrites the unused padding.
    cursor += entry.length + 1;
  }
  // Replaces the comma after the last number. For [7, 255] the buffer reads "[7,255," and becomes
  // "[7,255]" with seven characters. The empty case returns early because cursor[-1] would
  // otherwise overwrite the '['.
  cursor[-1] = ']';
  out.resize(static_cast<std::size_t>(cursor - out.data()));
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

// Called before every value. A value right after its key needs no comma; otherwise a comma goes in
// unless this is the first item of its container.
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

// Clearing first_ makes the next sibling of this object get a comma.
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

// key writes its own comma because it does not go through before_value, then sets after_key_ so
// that the value that follows adds none.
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

void JsonWriter::bytes(std::span<const std::uint8_t> values) {
  before_value();
  append_json_bytes(out_, values);
}

// json_text is appended unchanged, so it must already be one complete JSON value.
void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

}  // namespace nuvex::backend
