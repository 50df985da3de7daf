#pragma once
// A small ordered JSON writer for event payloads and answers.
//
// Keys come out in the order written (part of the page's contract), the output is compact, and
// nothing here throws on any input: text that is not UTF-8 is written with U+FFFD in place of
// each ill-formed sequence. Byte arrays have a fast path, since received data is most of it, and
// come in the form the receiving end reads fastest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvex::backend {

/// How a list of bytes is written.
enum class BytesForm : std::uint8_t {
  decimal,  ///< a JSON array of the values 0 to 255: [104,105]
  base64,   ///< a JSON string of standard base64 (RFC 4648 alphabet, with padding): "aGk="
  /// Not JSON: a NUL, the count as 4 bytes little-endian, then the bytes themselves, for a host
  /// that moves them out of the text before it goes on (the window). JSON text holds no NUL
  /// elsewhere, since strings escape every control character.
  attached,
};

/// The byte that opens a byte list written in the attached form.
inline constexpr char kAttachedBytesMark = '\0';
/// Bytes of the count that follows the mark.
inline constexpr std::size_t kAttachedCountBytes = 4;

/// Appends `value` as kAttachedCountBytes bytes, little-endian: the attached form's count, and
/// every other length the window's bridge writes beside raw bytes.
inline void append_le32(std::string& out, std::uint32_t value) {
  for (std::size_t i = 0; i < kAttachedCountBytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

/// The value append_le32 wrote at `bytes` (kAttachedCountBytes of them).
inline std::uint32_t read_le32(const char* bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = kAttachedCountBytes; i > 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  return value;
}

/// Appends one JSON value to a string, token by token; commas are placed automatically.
///
/// The caller keeps the structure balanced (every begin has its end, every key its value);
/// the writer does not check it.
class JsonWriter {
 public:
  /// A writer appending to `out`, which must outlive it.
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}

  /// Opens an object.
  void begin_object();
  /// Closes the current object.
  void end_object();
  /// Opens an array.
  void begin_array();
  /// Closes the current array.
  void end_array();

  /// Writes an object key; the next call writes its value.
  void key(std::string_view name);

  /// Writes null.
  void null();
  /// Writes true or false.
  void boolean(bool value);
  /// Writes an unsigned integer in plain decimal.
  void number(std::uint64_t value);
  /// Writes a string: quotation mark, backslash and control characters escaped, every other
  /// character as itself, ill-formed UTF-8 replaced by U+FFFD.
  void string(std::string_view text);
  /// Writes the text, or null when absent.
  void optional_string(const std::optional<std::string>& text);
  /// Writes the bytes in `form`.
  void bytes(std::span<const std::uint8_t> values, BytesForm form = BytesForm::decimal);
  /// Writes an already complete JSON text as the next value, unchanged.
  void raw(std::string_view json_text);

 private:
  void before_value();

  std::string& out_;
  bool first_ = true;       // nothing written yet in the current container (or at top level)
  bool after_key_ = false;  // a key was written and waits for its value
};

/// Appends `text` as a JSON string (quoted, escaped, lossy UTF-8) to `out`.
void append_json_string(std::string& out, std::string_view text);

/// Appends `values` to `out` in `form`.
void append_json_bytes(std::string& out, std::span<const std::uint8_t> values,
                       BytesForm form = BytesForm::decimal);

/// `text` as a JSON string.
std::string json_string(std::string_view text);

}  // namespace nuvex::backend
