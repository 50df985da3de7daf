#pragma once
// Replaces ill-formed UTF-8 with U+FFFD, one per maximal ill-formed subpart.

#include <string>
#include <string_view>

namespace nuvex::capture::detail {

/// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace nuvex::capture::detail
