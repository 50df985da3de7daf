// IP helpers shared by the TCP and UDP transports.

#include "ip_common.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <asio/ip/basic_endpoint.hpp>
#include <asio/ip/tcp.hpp>

#include <nuvex/core/io_error.hpp>
#include <nuvex/runtime/blocking.hpp>

namespace nuvex::transport::detail {
namespace {

using LookupResult = Expected<std::vector<asio::ip::address>, std::string>;

/// True for names under the reserved top-level domain "invalid", which never resolve.
bool is_reserved_invalid_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Trailing dots were stripped above, so "host.invalid." matches too.
  constexpr std::string_view tld = "invalid";
  if (host.size() < tld.size()) return false;
  const std::string_view tail = host.substr(host.size() - tld.size());
  // The tail must be a whole label: "x.invalid" and "invalid" match, while in "notinvalid" the
  // character before the tail is 't', not a dot.
  const bool label_start = host.size() == tld.size() || host[host.size() - tld.size() - 1] == '.';
  const auto same_ascii_letter = [](char got, char lower) {
    // Folds only ASCII upper-case letters of the name. The constant is already lower case, so
    // "HOST.INVALID" matches.
    return (got >= 'A' && got <= 'Z' ? static_cast<char>(got - 'A' + 'a') : got) == lower;
  };
  return label_start && std::ranges::equal(tail, tld, same_ascii_letter);
}

/// The text of a getaddrinfo failure.
std::string lookup_error_text(int code, int saved_errno) {
  // EAI_SYSTEM means the cause is in errno, so the text comes from the saved errno rather than
  // from gai_strerror.
  if (code == EAI_SYSTEM) return base::os_error_text(saved_errno);
  return ::gai_strerror(code);
}

/// The blocking lookup itself; runs on the blocking pool.
LookupResult lookup_now(const std::string& host, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // errno is read right after getaddrinfo returns, before another call can change it.
  if (code != 0) return unexpected(lookup_error_text(code, errno));

  std::vector<asio::ip::address> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // Any endpoint type reads a sockaddr the same way; tcp's is only the vehicle here.
    asio::ip::tcp::endpoint endpoint;
    // An entry longer than the endpoint's storage is skipped, so memcpy never writes past it.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(endpoint.address());
  }
  ::freeaddrinfo(list);
  // May be empty if every entry was skipped. The callers in this document turn an empty list into
  // "no addresses resolved".
  return addresses;
}

}  // namespace

core::CoreError io_error(int errno_value) {
  return core::CoreError::io(core::IoError::from_errno(errno_value));
}

std::optional<asio::ip::address> parse_ip_literal(const std::string& host) {
  std::error_code error;
  const asio::ip::address_v4 v4 = asio::ip::make_address_v4(host, error);
  if (!error) return asio::ip::address(v4);
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(host, error);
  if (!error) return asio::ip::address(v6);
  return std::nullopt;
}

std::string ip_address_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), port);
  asio::ip::address_v6 v6 = address.to_v6();
  // The scope id becomes a number in the text: fe80::1 with scope 2 and port 80 gives
  // "[fe80::1%2]:80".
  const unsigned long scope = v6.scope_id();
  v6.scope_id(0);  // asio would write the interface name; the usual form has the number
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, port);
  return fmt::format("[{}]:{}", v6.to_string(), port);
}

asio::awaitable<LookupResult> lookup_host(std::string host, int socktype,
                                          asio::any_io_executor blocking) {
  // Checked before the pool, because c_str() would cut the name at the NUL and a different name
  // would be looked up.
  if (host.find('\0') != std::string::npos) {
    co_return unexpected(std::string("host name contains a NUL byte"));
  }
  // A reserved name fails with the text getaddrinfo gives for an unknown name, without a query.
  if (is_reserved_invalid_name(host)) co_return unexpected(lookup_error_text(EAI_NONAME, 0));
  auto done = co_await runtime::run_blocking(
      std::move(blocking),
      [host = std::move(host), socktype] { return lookup_now(host, socktype); });
  // A failure of run_blocking itself is returned as its error text.
  if (!done) co_return unexpected(done.error().to_string());
  co_return std::move(*done);
}

int set_int_option(int fd, int level, int name, int value) {
  // Returns 0 on success, otherwise errno, so callers treat any nonzero value as the failure code.
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

}  // namespace nuvex::transport::detail
