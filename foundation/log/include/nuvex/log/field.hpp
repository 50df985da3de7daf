#pragma once
// Typed name=value fields attached to a log event.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace nuvex::log {

/// How a field's value is written in the line.
enum class FieldKind : std::uint8_t {
  number,   // plain number
  boolean,  // true / false
  text,     // in double quotes, escaped
  display,  // unquoted display text (also used for error values)
};

/// One named field of an event. Build it with num(), flag(), text(), display() or err().
struct Field {
  using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

  std::string_view name;
  FieldKind kind;
  Value value;
};

/// A number field (any integer or floating type), written plain.
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
Field num(std::string_view name, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return Field{name, FieldKind::number, static_cast<double>(value)};
  } else if constexpr (std::is_signed_v<T>) {
    return Field{name, FieldKind::number, static_cast<std::int64_t>(value)};
  } else {
    return Field{name, FieldKind::number, static_cast<std::uint64_t>(value)};
  }
}

/// A boolean field, written as true or false.
inline Field flag(std::string_view name, bool value) {
  return Field{name, FieldKind::boolean, value};
}

/// A text field recorded as plain text: written in double quotes with escapes.
inline Field text(std::string_view name, std::string_view value) {
  return Field{name, FieldKind::text, std::string(value)};
}

namespace detail {
/// The display text of a value: strings as they are, anything else through fmt.
template <class T>
std::string display_text(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    return fmt::format("{}", value);
  }
}
}  // namespace detail

/// A field recorded for display: written without quotes. Takes text or anything fmt can format.
template <class T>
Field display(std::string_view name, const T& value) {
  return Field{name, FieldKind::display, detail::display_text(value)};
}

/// An error field, written as the error's display text. Takes text or anything fmt can format.
template <class T>
Field err(std::string_view name, const T& error) {
  return display(name, error);
}

}  // namespace nuvex::log
