#pragma once
// Reading unsigned decimal numbers from text.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace nuvex::base {

/// Reads one optional "+" then one or more ASCII digits and nothing else, as a value no larger
/// than `max`. Leading zeros are allowed. Anything else, or a larger value, gives none.
std::optional<std::uint64_t> parse_decimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) noexcept;

}  // namespace nuvex::base
