#pragma once
// Text helpers of the URI parser, the option readers and the error texts (the UTF-8 and
// number readers they share with other libraries are in nuvex::base).

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nuvex::core::detail {

/// Full Unicode lower-casing of UTF-8 text, final sigma included. Bytes that are not valid
/// UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view text);

/// Appends one formatted piece to an error text being built.
template <class... Args>
void put(fmt::memory_buffer& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

}  // namespace nuvex::core::detail
