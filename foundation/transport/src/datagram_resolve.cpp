// Host lookups for UDP on the blocking pool, socket-address literals and their texts.

#include <nuvex/transport/datagram.hpp>

#include <sys/socket.h>

#include <utility>

#include <nuvex/base/decimal.hpp>

#include "ip_common.hpp"

namespace nuvex::transport {
namespace {

using asio::ip::udp;

// A port: one to five ASCII digits (no sign), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '+') return std::nullopt;
  // Passes 65535, the largest port, as the limit, so the narrowing cast below cannot cut a value.
  const auto value = base::parse_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

// Looks up with the datagram socket type and pairs each returned address with the same port, in
// the resolver's order; an empty list still counts as success, so callers check for it.
asio::awaitable<Expected<std::vector<udp::endpoint>, std::string>> lookup_udp_host(
    std::string host, std::uint16_t port, UdpTransport::BlockingExecutor blocking) {
  auto found = co_await detail::lookup_host(std::move(host), SOCK_DGRAM, std::move(blocking));
  if (!found) co_return nuvex::unexpected(std::move(found).error());
  std::vector<udp::endpoint> endpoints;
  for (const asio::ip::address& address : *found) endpoints.emplace_back(address, port);
  co_return endpoints;
}

// Parses literals only, with no lookup: a text starting with '[' must be bracketed IPv6 with a
// port; any other text is split at its last colon and read as IPv4.
std::optional<udp::endpoint> parse_udp_socket_address(std::string_view text) {
  asio::error_code ec;
  if (text.starts_with('[')) {
    // "[::1]" with no port has no "]:" and fails here.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (!port || ec) return std::nullopt;
    return udp::endpoint(address, *port);
  }
  // An unbracketed IPv6 text such as "::1:80" splits into host "::1" and port 80; make_address_v4
  // rejects "::1", so the result is empty.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (!port || ec) return std::nullopt;
  return udp::endpoint(address, *port);
}

asio::awaitable<Expected<udp::endpoint, std::string>> resolve_udp_target(
    std::string text, UdpTransport::BlockingExecutor blocking) {
  // A literal is returned without touching the blocking pool.
  if (auto literal = parse_udp_socket_address(text)) co_return *literal;

  // Otherwise the last colon splits name from port: "plc.local:502" gives host "plc.local" and
  // port 502. The port is checked first, so a bad port never costs a query.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos)
    co_return nuvex::unexpected(std::string("invalid socket address"));
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) co_return nuvex::unexpected(std::string("invalid port value"));

  auto found = co_await lookup_udp_host(text.substr(0, colon), *port, std::move(blocking));
  if (!found) co_return nuvex::unexpected(std::move(found.error()));
  // Only the first resolved address is used.
  if (found->empty()) co_return nuvex::unexpected(std::string("no addresses resolved"));
  co_return found->front();
}

std::string udp_address_text(const udp::endpoint& address) {
  return detail::ip_address_text(address.address(), address.port());
}

}  // namespace nuvex::transport
