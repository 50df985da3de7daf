#include <nuvex/update/version.hpp>

#include <array>

#include <nuvex/base/decimal.hpp>
#include <nuvex/base/utf8.hpp>

namespace nuvex::update {

std::optional<Version> parse_version(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == parts.size();
    // The last part must take the rest (no fourth part); the others need a dot after them.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto value = base::parse_decimal(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace nuvex::update
