#pragma once
// The schemes of endpoint URIs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvex::core {

/// The scheme of an endpoint URI.
enum class Protocol : std::uint8_t {
  Tcp = 0,     ///< "tcp"
  Udp = 1,     ///< "udp"
  Serial = 2,  ///< "serial" or "com"
  Can = 3,     ///< "can": parses, but backs no channel
  Slcan = 4,   ///< "slcan": parses, but backs no channel
};

/// The display text of a protocol: "tcp", "udp", "serial", "can", "slcan".
std::string_view protocol_name(Protocol protocol) noexcept;

/// The protocol of an already lower-cased scheme, or none when the scheme is unknown.
std::optional<Protocol> protocol_from_scheme(std::string_view lower_scheme) noexcept;

}  // namespace nuvex::core
