#pragma once
// IP helpers shared by the TCP and UDP transports: address literals and their text, host
// lookups on the blocking pool, new sockets, socket options and the Io error of an errno value.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <nuvex/base/expected.hpp>
#include <nuvex/core/core_error.hpp>

namespace nuvex::transport::detail {

/// The Io error of an errno value.
core::CoreError io_error(int errno_value);

/// `host` read as an IPv4 literal, else as an IPv6 literal (with an optional scope); none
/// otherwise.
std::optional<asio::ip::address> parse_ip_literal(const std::string& host);

/// The usual text of a socket address: "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5" (the scope as
/// its number, never an interface name).
std::string ip_address_text(const asio::ip::address& address, std::uint16_t port);

/// Looks `host` up for sockets of `socktype` (SOCK_STREAM, SOCK_DGRAM) with the system
/// resolver on the blocking pool: every IPv4 and IPv6 address in the order returned, or the
/// resolver's error text. A name holding a NUL byte (which the resolver would silently cut)
/// or under the reserved top-level domain "invalid" fails at once without a query.
asio::awaitable<Expected<std::vector<asio::ip::address>, std::string>> lookup_host(
    std::string host, int socktype, asio::any_io_executor blocking);

/// Sets an int socket option; 0 or the errno value of the failure.
int set_int_option(int fd, int level, int name, int value);

/// A new close-on-exec, non-blocking socket (or acceptor) of `protocol`, owned by asio and
/// told that it is non-blocking; the errno value on failure.
template <class Socket, class Protocol>
Expected<Socket, int> open_socket(const asio::any_io_executor& executor, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          protocol.protocol());
  if (fd < 0) return unexpected(errno);
  Socket socket(executor);
  std::error_code error;
  socket.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    return unexpected(error.value());
  }
  // Said once here, so asio never changes the descriptor's flags while the socket is shared.
  socket.non_blocking(true, error);
  if (error) return unexpected(error.value());
  return socket;
}

}  // namespace nuvex::transport::detail
