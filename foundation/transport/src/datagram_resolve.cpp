// Host lookups for UDP on the blocking pool, socket-address literals and their texts.

#include <nuvex/transport/datagram.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include <nuvex/core/io_error.hpp>
#include <nuvex/runtime/blocking.hpp>

namespace nuvex::transport {
namespace {

using asio::ip::udp;

// The result of one getaddrinfo call: the addresses, or the resolver's error text.
using LookupResult = Expected<std::vector<udp::endpoint>, std::string>;

LookupResult lookup_now(const std::string& host, std::uint16_t port) {
  // getaddrinfo stops at a NUL byte and would look up a different, shorter name.
  if (host.find('\0') != std::string::npos) {
    return nuvex::unexpected(std::string("host name contains a NUL byte"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const int saved_errno = errno;
    if (rc == EAI_SYSTEM) return nuvex::unexpected(core::os_error_text(saved_errno));
    return nuvex::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<udp::endpoint> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    udp::endpoint address;
    if (entry->ai_addrlen > address.capacity()) continue;
    std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
    address.resize(entry->ai_addrlen);
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return addresses;
}

// A port: one to five ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

asio::awaitable<Expected<std::vector<udp::endpoint>, std::string>> lookup_udp_host(
    std::string host, std::uint16_t port, UdpTransport::BlockingExecutor blocking) {
  auto lookup = [host = std::move(host), port] { return lookup_now(host, port); };
  auto done = co_await runtime::run_blocking(std::move(blocking), std::move(lookup));
  if (!done) co_return nuvex::unexpected(done.error().to_string());
  co_return std::move(*done);
}

std::optional<udp::endpoint> parse_udp_socket_address(std::string_view text) {
  asio::error_code ec;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (!port || ec) return std::nullopt;
    return udp::endpoint(address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (!port || ec) return std::nullopt;
  return udp::endpoint(address, *port);
}

asio::awaitable<Expected<udp::endpoint, std::string>> resolve_udp_target(
    std::string text, UdpTransport::BlockingExecutor blocking) {
  if (auto literal = parse_udp_socket_address(text)) co_return *literal;

  const auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return nuvex::unexpected(std::string("invalid socket address"));
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) co_return nuvex::unexpected(std::string("invalid port value"));

  auto found = co_await lookup_udp_host(text.substr(0, colon), *port, std::move(blocking));
  if (!found) co_return nuvex::unexpected(std::move(found.error()));
  if (found->empty()) co_return nuvex::unexpected(std::string("no addresses resolved"));
  co_return found->front();
}

std::string udp_address_text(const udp::endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_v4().to_string(), address.port());
  auto v6 = ip.to_v6();
  const auto scope = v6.scope_id();
  v6.scope_id(0);  // written as a number below; asio would write an interface name
  if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), address.port());
  return fmt::format("[{}%{}]:{}", v6.to_string(), scope, address.port());
}

}  // namespace nuvex::transport
