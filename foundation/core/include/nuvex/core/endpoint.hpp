#pragma once
// The parsed form of an endpoint URI ("tcp://host:port?k=v", "serial:///dev/ttyUSB0?baud=9600").
// The parser only splits and checks the text: it resolves no names and reads no option value.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nuvex/base/expected.hpp>
#include <nuvex/core/channel_kind.hpp>
#include <nuvex/core/core_error.hpp>
#include <nuvex/core/protocol.hpp>

namespace nuvex::core {

/// The raw query pairs of an endpoint, ordered by key (byte-wise); a later key replaces an
/// earlier one. Heterogeneous lookup lets callers find a key by string_view.
using EndpointParams = std::map<std::string, std::string, std::less<>>;

/// One parsed endpoint URI.
struct Endpoint {
  /// Path schemes: the device path. tcp/udp: the host, IPv6 brackets removed, "0.0.0.0" when
  /// empty. Otherwise exactly as written.
  std::string host;
  /// The query pairs, raw.
  EndpointParams params;
  /// tcp/udp: the port; path schemes: 0.
  std::uint16_t port = 0;
  /// tcp/udp: the query held multicast=true (exactly); path schemes: false.
  bool multicast = false;
  /// The scheme.
  Protocol protocol = Protocol::Tcp;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

/// Parses an endpoint URI; fails with InvalidEndpoint or UnsupportedProtocol.
Expected<Endpoint, CoreError> parse_endpoint(std::string_view uri);

/// The path form used by serial, can and slcan: `rest` is the text after "://". Never fails.
Endpoint parse_path_endpoint(std::string_view rest, Protocol protocol);

}  // namespace nuvex::core
