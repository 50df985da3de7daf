// UDP transport: bind with options and group joins, send one datagram, receive one datagram.

#include <nuvex/transport/datagram.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <nuvex/capture/tap.hpp>
#include <nuvex/core/io_error.hpp>
#include <nuvex/core/protocol.hpp>

#include "ip_common.hpp"

namespace nuvex::transport {
namespace {

using asio::ip::udp;
using core::CoreError;
using core::IoError;

using detail::io_error;

// Socket options take a C int; values beyond it are clamped to INT_MAX rather than wrapped,
// so a huge value is refused by the system instead of turning into -1 (which the system reads
// as "use the default" for the multicast TTL and hop limit).
int option_int(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

Expected<void, CoreError> set_int_option(int fd, int level, int name, int value) {
  if (const int error = detail::set_int_option(fd, level, name, value)) {
    return nuvex::unexpected(io_error(error));
  }
  return {};
}

Expected<udp::endpoint, CoreError> socket_name(int fd) {
  udp::endpoint address;
  auto length = static_cast<socklen_t>(address.capacity());
  if (::getsockname(fd, address.data(), &length) != 0) return nuvex::unexpected(io_error(errno));
  address.resize(length);
  return address;
}

// SO_BROADCAST always; then the multicast TTL (hop limit) when given and the loop flag always,
// by the family of the bound address; then the buffer sizes when given.
Expected<void, CoreError> apply_options(int fd, const core::UdpOptions& options) {
  if (auto done = set_int_option(fd, SOL_SOCKET, SO_BROADCAST, options.broadcast ? 1 : 0); !done) {
    return done;
  }
  auto local = socket_name(fd);
  if (!local) return nuvex::unexpected(local.error());
  const int loop = options.multicast_loopback ? 1 : 0;
  if (local->address().is_v6()) {
    if (options.multicast_ttl) {
      auto done =
          set_int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, option_int(*options.multicast_ttl));
      if (!done) return done;
    }
    if (auto done = set_int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop); !done) return done;
  } else {
    if (options.multicast_ttl) {
      auto done =
          set_int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, option_int(*options.multicast_ttl));
      if (!done) return done;
    }
    if (auto done = set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, loop); !done) return done;
  }
  if (options.send_buffer) {
    auto done = set_int_option(fd, SOL_SOCKET, SO_SNDBUF, option_int(*options.send_buffer));
    if (!done) return done;
  }
  if (options.recv_buffer) {
    auto done = set_int_option(fd, SOL_SOCKET, SO_RCVBUF, option_int(*options.recv_buffer));
    if (!done) return done;
  }
  return {};
}

// Joins the group named by the bind address: IPv6 ff00::/8 on interface 0, IPv4 224.0.0.0/4
// on the any-interface address; any other address is not a group.
Expected<void, CoreError> join_group(int fd, const asio::ip::address& group) {
  if (group.is_v6() && group.to_v6().to_bytes()[0] == 0xff) {
    ipv6_mreq request{};
    const auto bytes = group.to_v6().to_bytes();
    std::ranges::copy(bytes, request.ipv6mr_multiaddr.s6_addr);
    request.ipv6mr_interface = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) != 0) {
      return nuvex::unexpected(io_error(errno));
    }
    return {};
  }
  if (group.is_v4() && (group.to_v4().to_uint() >> 28) == 0xE) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group.to_v4().to_uint());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
      return nuvex::unexpected(io_error(errno));
    }
    return {};
  }
  return nuvex::unexpected(
      CoreError::invalid_endpoint(fmt::format("{} is not a multicast address", group.to_string())));
}

}  // namespace

UdpTransport::UdpTransport(Private, udp::socket socket,
                           std::optional<std::chrono::nanoseconds> read_timeout)
    : socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      read_timeout_(read_timeout),
      stats_(std::make_shared<TransportStats>()) {}

UdpTransport::~UdpTransport() = default;

Expected<std::shared_ptr<UdpTransport>, CoreError> UdpTransport::bind_address(
    const udp::endpoint& address, bool multicast, const core::UdpOptions& options,
    const asio::any_io_executor& io) {
  auto opened = detail::open_socket<udp::socket>(io, address.protocol());
  if (!opened) return nuvex::unexpected(io_error(opened.error()));
  udp::socket socket = std::move(*opened);
  const int fd = socket.native_handle();

  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return nuvex::unexpected(io_error(errno));
  }
  if (auto applied = apply_options(fd, options); !applied) {
    return nuvex::unexpected(applied.error());
  }
  if (multicast) {
    if (auto joined = join_group(fd, address.address()); !joined) {
      return nuvex::unexpected(joined.error());
    }
  }

  // A zero time-out would make every idle receive fail at once and the receive task spin.
  std::optional<std::chrono::nanoseconds> read_timeout = options.read_timeout;
  if (read_timeout && read_timeout->count() <= 0) read_timeout.reset();

  return std::make_shared<UdpTransport>(Private{}, std::move(socket), read_timeout);
}

asio::awaitable<Expected<std::shared_ptr<UdpTransport>, CoreError>> UdpTransport::bind(
    core::Endpoint endpoint, core::UdpOptions options, asio::any_io_executor io,
    BlockingExecutor blocking) {
  if (auto valid = core::validate_udp_options(options); !valid) {
    co_return nuvex::unexpected(valid.error());
  }
  if (endpoint.protocol != core::Protocol::Udp) {
    co_return nuvex::unexpected(CoreError::unsupported_protocol(
        fmt::format("{} is not a datagram endpoint", core::protocol_name(endpoint.protocol))));
  }

  udp::endpoint address;
  if (auto literal = detail::parse_ip_literal(endpoint.host)) {
    address = udp::endpoint(*literal, endpoint.port);
  } else {
    auto found = co_await lookup_udp_host(endpoint.host, endpoint.port, blocking);
    if (!found) co_return nuvex::unexpected(CoreError::io(IoError::custom(found.error())));
    if (found->empty()) {
      co_return nuvex::unexpected(CoreError::invalid_endpoint(
          fmt::format("no addresses resolved for {}:{}", endpoint.host, endpoint.port)));
    }
    address = found->front();
  }
  co_return bind_address(address, endpoint.multicast, options, io);
}

asio::awaitable<Expected<std::size_t, CoreError>> UdpTransport::send_to(
    std::span<const std::uint8_t> bytes, udp::endpoint destination) {
  const int fd = fd_;
  for (;;) {
    const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0, destination.data(),
                                  static_cast<socklen_t>(destination.size()));
    if (sent >= 0) {
      const auto n = static_cast<std::size_t>(sent);
      stats_->count_tx(n);
      capture(false, bytes.first(n), destination);
      co_return n;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      stats_->count_error();
      co_return nuvex::unexpected(io_error(error));
    }
    // Send buffer full: wait until the socket is writable again, then send once more.
    auto [wait_error] = co_await socket_.async_wait(
        udp::socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
    if (wait_error == asio::error::operation_aborted) {
      co_return nuvex::unexpected(io_error(ECANCELED));
    }
    if (wait_error) {
      stats_->count_error();
      co_return nuvex::unexpected(io_error(wait_error.value()));
    }
  }
}

asio::awaitable<Expected<UdpDatagram, CoreError>> UdpTransport::recv_from(
    std::span<std::uint8_t> buffer) {
  // The deadline is taken when the first wait starts: a datagram already waiting is taken
  // without reading the clock.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  const int fd = fd_;
  for (;;) {
    udp::endpoint source;
    auto length = static_cast<socklen_t>(source.capacity());
    const ssize_t received =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, source.data(), &length);
    if (received >= 0) {
      source.resize(length);
      const auto n = static_cast<std::size_t>(received);
      stats_->count_rx(n);
      capture(true, buffer.first(n), source);
      co_return UdpDatagram{n, source};
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      stats_->count_error();
      co_return nuvex::unexpected(io_error(error));
    }

    // Nothing waiting: wait for readability, raced against the deadline when there is one.
    // Only the wait is ever cancelled, and a wait consumes no datagram.
    if (read_timeout_ && !deadline) deadline = std::chrono::steady_clock::now() + *read_timeout_;
    asio::error_code wait_error;
    bool timed_out = false;
    if (!deadline) {
      std::tie(wait_error) = co_await socket_.async_wait(
          udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    } else {
      asio::steady_timer timer(socket_.get_executor(), *deadline);
      auto [order, socket_error, timer_error] =
          co_await asio::experimental::make_parallel_group(
              socket_.async_wait(udp::socket::wait_read, asio::experimental::deferred),
              timer.async_wait(asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 1 && !timer_error) {
        timed_out = true;
      } else {
        // The socket won, or the wait was cancelled from outside (which aborts both).
        wait_error = socket_error;
      }
    }
    if (timed_out) {
      stats_->count_error();
      // Only a read with a time-out times out.
      co_return nuvex::unexpected(
          CoreError::operation_timeout(read_timeout_.value_or(std::chrono::nanoseconds{})));
    }
    if (wait_error == asio::error::operation_aborted) {
      co_return nuvex::unexpected(io_error(ECANCELED));
    }
    if (wait_error) {
      stats_->count_error();
      co_return nuvex::unexpected(io_error(wait_error.value()));
    }
  }
}

Expected<udp::endpoint, CoreError> UdpTransport::local_addr() const { return socket_name(fd_); }

void UdpTransport::capture(bool inbound, std::span<const std::uint8_t> bytes,
                           const udp::endpoint& peer) {
  auto local_address = [this]() -> std::optional<udp::endpoint> {
    auto local = local_addr();
    if (!local) return std::nullopt;
    return *local;
  };
  capture::capture_udp(
      capture_hub_, capture_settings_, local_address,
      inbound ? capture::CaptureDirection::Inbound : capture::CaptureDirection::Outbound, bytes,
      &peer);
}

}  // namespace nuvex::transport
