#pragma once
// Text helpers shared by the URI parser, the option readers and the error texts.

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nuvex::core::detail {

/// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

/// Full Unicode lower-casing of UTF-8 text, final sigma included. Bytes that are not valid
/// UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view text);

/// Reads one optional "+" then one or more ASCII digits and nothing else, as a value no
/// larger than `max`. Leading zeros are allowed. Anything else gives none.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

/// Appends one formatted piece to an error text being built.
template <class... Args>
void put(fmt::memory_buffer& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

}  // namespace nuvex::core::detail
