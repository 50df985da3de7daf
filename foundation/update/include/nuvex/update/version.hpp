#pragma once
// Release version numbers: major.minor.patch.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvex::update {

/// A version triple, compared major first.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const Version&, const Version&) = default;
};

/// Reads "1.2.3" (white space around it and one leading lower-case 'v' allowed, each part an
/// unsigned 64-bit decimal with an optional '+'); anything else gives none.
std::optional<Version> parse_version(std::string_view text);

}  // namespace nuvex::update
