#pragma once
// Why the JSON reader refused a text, told in nlohmann-json's words.
//
// The reader stops at the first fault and keeps what nlohmann-json's reader would know at the
// same byte: what it was waiting for, what it found there and how far it had read. The refusal
// text is built from that and the text, so a refused text is read once, however long it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvex::backend {

struct JsonFault {
  /// What the reader was waiting for.
  enum class Wait : std::uint8_t {
    value,
    object_key,
    object_separator,  ///< the ':' after a key
    array,             ///< a ',' or the ']' after an element
    object,            ///< a ',' or the '}' after a member
    end_of_input,      ///< nothing after the whole value
  };
  /// What stood there instead.
  enum class Found : std::uint8_t {
    bad_token,        ///< no token: `bad_token` says why
    overflow,         ///< a number too large for a double
    nul_after_value,  ///< a NUL byte after the whole value, which nlohmann-json takes as the end
    true_literal,
    false_literal,
    null_literal,
    string,
    number,
    begin_array,
    begin_object,
    end_array,
    end_object,
    name_separator,
    value_separator,
    end_of_input,  ///< the end of the text, or a NUL byte
  };
  /// Why the bytes there are no token.
  enum class BadToken : std::uint8_t {
    byte_order_mark,  ///< a start that is only part of one
    literal,
    digit_after_minus,
    digit_after_point,
    exponent,
    digit_after_exponent_sign,
    missing_quote,
    control_character,  ///< the last byte read
    escape,
    hex_digits,
    high_surrogate,  ///< not followed by a low one
    low_surrogate,   ///< alone
    utf8,
  };

  Wait wait = Wait::value;
  Found found = Found::end_of_input;
  BadToken bad_token = BadToken::literal;
  /// Bytes read up to and with the one that decided; reading the end of the text counts as one.
  std::size_t read = 0;
  /// bad_token, overflow: where the reader's copy of the bytes it read starts (the start of the
  /// latest string or number, or of the text).
  std::size_t echo_from = 0;
  /// A number ended by a line feed: that byte was read and put back, so the column is 0.
  bool newline_put_back = false;
};

/// The refusal of `text` for `fault`, cut short where it echoes much of the text (cut_echo).
std::string json_refusal(std::string_view text, const JsonFault& fault);

}  // namespace nuvex::backend
