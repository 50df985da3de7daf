/*
 * Builds the refusal message for a JSON text from the text and a JsonFault, in the wording
 * nlohmann-json's reader uses. json_refusal picks the shape from fault.found: a fixed message for
 * a NUL after the value, an overflow message that echoes the number, or a "parse error at line,
 * column" message. That last message names the context being parsed, then either the bad token
 * with an echo of the bytes read or the unexpected token, and finally what was expected. The
 * position is recomputed by counting line feeds in the bytes read. Every piece goes through
 * RefusalText, which keeps only a bounded start and the full length for cut_echo.
 */
#include "json_refusal.hpp"

#include <nuvex/backend/args.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace nuvex::backend {
namespace {

using Wait = JsonFault::Wait;
using Found = JsonFault::Found;
using BadToken = JsonFault::BadToken;

std::string control_character_text(unsigned char c) {
  static constexpr std::array<const char*, 32> kNames = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
      "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  const char* short_escape = "";
  // Only backspace, tab, line feed, form feed and carriage return have a short JSON escape and get
  // the extra "or" suffix.
  switch (c) {
    case '\b': short_escape = " or \\b"; break;
    case '\t': short_escape = " or \\t"; break;
    case '\n': short_escape = " or \\n"; break;
    case '\f': short_escape = " or \\f"; break;
    case '\r': short_escape = " or \\r"; break;
    default: break;
  }
  return fmt::format(
      "invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}{}", c,
      kNames[c], c, short_escape);
}

// last_byte is used only for control_character, where it names the offending byte.
std::string bad_token_text(BadToken kind, unsigned char last_byte) {
  switch (kind) {
    case BadToken::byte_order_mark: return "invalid BOM; must be 0xEF 0xBB 0xBF if given";
    case BadToken::literal: return "invalid literal";
    case BadToken::digit_after_minus: return "invalid number; expected digit after '-'";
    case BadToken::digit_after_point: return "invalid number; expected digit after '.'";
    case BadToken::exponent: return "invalid number; expected '+', '-', or digit after exponent";
    case BadToken::digit_after_exponent_sign:
      return "invalid number; expected digit after exponent sign";
    case BadToken::missing_quote: return "invalid string: missing closing quote";
    case BadToken::control_character: return control_character_text(last_byte);
    case BadToken::escape: return "invalid string: forbidden character after backslash";
    case BadToken::hex_digits: return "invalid string: '\\u' must be followed by 4 hex digits";
    case BadToken::high_surrogate:
      return "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    case BadToken::low_surrogate:
      return "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
    case BadToken::utf8: return "invalid string: ill-formed UTF-8 byte";
  }
  // Reached only for a value outside the enumerators; it falls back to the generic literal
  // message.
  return "invalid literal";
}

// bad_token, overflow and nul_after_value fall to the default, but json_refusal never asks for
// their names: it handles them before calling this.
const char* token_name(Found found) {
  switch (found) {
    case Found::true_literal: return "true literal";
    case Found::false_literal: return "false literal";
    case Found::null_literal: return "null literal";
    case Found::string: return "string literal";
    case Found::number: return "number literal";
    case Found::begin_array: return "'['";
    case Found::begin_object: return "'{'";
    case Found::end_array: return "']'";
    case Found::end_object: return "'}'";
    case Found::name_separator: return "':'";
    case Found::value_separator: return "','";
    case Found::end_of_input: return "end of input";
    default: return "<parse error>";
  }
}

// Both Wait::value and Wait::end_of_input read as "value".
const char* context_name(Wait wait) {
  switch (wait) {
    case Wait::object_key: return "object key";
    case Wait::object_separator: return "object separator";
    case Wait::array: return "array";
    case Wait::object: return "object";
    default: return "value";
  }
}

// The token named after "expected", or none (a value that is no token names none).
const char* expected_name(Wait wait, Found found) {
  // While a value is awaited and no token could be read, nothing follows "expected"; every other
  // wait names exactly one expectation.
  switch (wait) {
    case Wait::value: return found == Found::bad_token ? nullptr : "'[', '{', or a literal";
    case Wait::object_key: return "string literal";
    case Wait::object_separator: return "':'";
    case Wait::array: return "']'";
    case Wait::object: return "'}'";
    case Wait::end_of_input: return "end of input";
  }
  return nullptr;
}

// The refusal as cut_echo gives it, without ever holding the whole text: an echo of a whole
// line can be as long as the line.
class RefusalText {
 public:
  // size_ counts every byte ever appended, while start_ keeps only the first kStart of them.
  void append(std::string_view part) {
    size_ += part.size();
    if (start_.size() < kStart) start_.append(part.substr(0, kStart - start_.size()));
  }

  // The reader's copy of the bytes it read, control characters written as <U+XXXX>.
  void append_echo(std::string_view bytes) {
    std::size_t i = 0;
    // Characters are written one by one only until the kept start is full; each control byte
    // becomes its eight-character <U+XXXX> form.
    for (; i < bytes.size() && start_.size() < kStart; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      append(c <= 0x1F ? fmt::format("<U+{:04X}>", c) : std::string(1, bytes[i]));
    }
    // Past the start that is kept only the length counts.
    const std::string_view rest = bytes.substr(i);
    const auto controls = std::count_if(
        rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x1F; });
    // Each control byte past the kept start still counts as its escape: one byte plus
    // kControlEscape.size() - 1 = 7 more. For example, a rest of 10 bytes holding 2 controls adds
    // 10 + 14 = 24.
    size_ += rest.size() + static_cast<std::size_t>(controls) * (kControlEscape.size() - 1);
  }

  std::string cut() const { return cut_echo(start_, size_); }

 private:
  static constexpr std::size_t kStart = kEchoLimit + 1;
  static constexpr std::string_view kControlEscape = "<U+0000>";
  std::string start_;
  std::size_t size_ = 0;
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Lines count from 1, columns from the last line feed read (a line feed itself is column 0).
Position position_of(std::string_view text, const JsonFault& fault) {
  // fault.read can count reading the end of the text as one byte past it, so only the bytes
  // actually present are scanned.
  const std::size_t read = std::min(fault.read, text.size());
  Position position;
  std::size_t line_start = 0;
  const char* const begin = text.data();
  for (const char* at = begin; at < begin + read;) {
    const void* newline = std::memchr(at, '\n', static_cast<std::size_t>(begin + read - at));
    if (newline == nullptr) break;
    at = static_cast<const char*>(newline) + 1;
    line_start = static_cast<std::size_t>(at - begin);
    ++position.line;
  }
  position.column = fault.newline_put_back ? 0 : fault.read - line_start;
  return position;
}

}  // namespace

std::string json_refusal(std::string_view text, const JsonFault& fault) {
  // This fault gets a fixed message with no position and no echo.
  if (fault.found == Found::nul_after_value) return "not a JSON value";
  const std::size_t read = std::min(fault.read, text.size());
  // The echo runs from echo_from to the clamped read, so echo_from must not exceed it.
  const std::string_view echo = text.substr(fault.echo_from, read - fault.echo_from);
  RefusalText out;
  // An overflow message carries no position, only the echoed number.
  if (fault.found == Found::overflow) {
    out.append("number overflow parsing '");
    out.append_echo(echo);
    out.append("'");
    return out.cut();
  }
  const Position position = position_of(text, fault);
  out.append(fmt::format("parse error at line {}, column {}: syntax error while parsing {} - ",
                         position.line, position.column, context_name(fault.wait)));
  if (fault.found == Found::bad_token) {
    // The byte that decided the fault is the last one read; with nothing read, 0 stands in.
    const auto last_byte = static_cast<unsigned char>(read == 0 ? 0 : text[read - 1]);
    out.append(bad_token_text(fault.bad_token, last_byte));
    out.append("; last read: '");
    out.append_echo(echo);
    out.append("'");
  } else {
    out.append("unexpected ");
    out.append(token_name(fault.found));
  }
  // Expected is appended after both bad and unexpected tokens, unless expected_name gives none.
  if (const char* expected = expected_name(fault.wait, fault.found)) {
    out.append("; expected ");
    out.append(expected);
  }
  return out.cut();
}

}  // namespace nuvex::backend
