#pragma once
// UTF-8 checks shared by the filter reader and the line formatter.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nuvex::log::detail {

/// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view bytes) noexcept;

/// Whether every byte sequence is valid UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace nuvex::log::detail
