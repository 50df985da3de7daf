/*
 * Maps a Protocol to its display name and parses an already lower-cased URI scheme back to a
 * Protocol, accepting "com" as an alias for serial.
 */
#include <nuvex/core/protocol.hpp>

namespace nuvex::core {

std::string_view protocol_name(Protocol protocol) noexcept {
  switch (protocol) {
    case Protocol::Tcp: return "tcp";
    case Protocol::Udp: return "udp";
    case Protocol::Serial: return "serial";
    case Protocol::Can: return "can";
    case Protocol::Slcan: return "slcan";
  }
  return "unknown";
}

// Matching is exact and case-sensitive, so callers must lower-case the scheme first; any other
// text gives none.
std::optional<Protocol> protocol_from_scheme(std::string_view lower_scheme) noexcept {
  if (lower_scheme == "tcp") return Protocol::Tcp;
  if (lower_scheme == "udp") return Protocol::Udp;
  if (lower_scheme == "serial" || lower_scheme == "com") return Protocol::Serial;
  if (lower_scheme == "can") return Protocol::Can;
  if (lower_scheme == "slcan") return Protocol::Slcan;
  return std::nullopt;
}

}  // namespace nuvex::core
