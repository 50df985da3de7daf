#pragma once
// UDP transport: one bound, non-blocking datagram socket, shared without a lock by a channel's
// receive task and all of its senders.
//
// Why no lock is needed: every datagram moves in one non-blocking system call on the raw
// descriptor (the kernel keeps each sendto and recvfrom whole), and the only asio calls made
// while the socket is shared are readiness waits, which the reactor queues under its own
// per-descriptor lock. Nothing writes to the socket object after bind. A wait that is
// cancelled has consumed nothing, so recv_from can be raced against other branches (or
// abandoned) without losing a datagram.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <nuvex/base/expected.hpp>
#include <nuvex/core/core_error.hpp>
#include <nuvex/core/endpoint.hpp>
#include <nuvex/core/options.hpp>
#include <nuvex/transport/stats.hpp>

namespace nuvex::capture {
class CaptureHub;
class CaptureSettings;
}  // namespace nuvex::capture

namespace nuvex::transport {

/// One received datagram: how many bytes of the caller's buffer it filled, and its sender.
struct UdpDatagram {
  std::size_t size = 0;            ///< bytes written into the buffer (a longer datagram is cut)
  asio::ip::udp::endpoint source;  ///< the sender's address
};

/// The transport of a UDP channel. Shared (std::shared_ptr) by the channel entry, its receive
/// task and every sender; dropping the last holder closes the socket.
class UdpTransport {
 public:
  /// The executor of the pool for blocking work (host lookups).
  using BlockingExecutor = asio::any_io_executor;

  /// Checks the buffer sizes and the protocol, chooses the bind address (IPv4 literal, IPv6
  /// literal, else the first address of a host lookup on `blocking`), binds a close-on-exec
  /// non-blocking socket registered with `io`, applies broadcast, multicast TTL/hops and loop
  /// (and buffer sizes when given), and joins the group when the endpoint asks for multicast.
  /// A zero read time-out means "no time-out". The first failure ends it; nothing stays open.
  static asio::awaitable<Expected<std::shared_ptr<UdpTransport>, core::CoreError>> bind(
      core::Endpoint endpoint, core::UdpOptions options, asio::any_io_executor io,
      BlockingExecutor blocking);

  /// Binds to an address already chosen: the socket, option and group steps of bind.
  static Expected<std::shared_ptr<UdpTransport>, core::CoreError> bind_address(
      const asio::ip::udp::endpoint& address, bool multicast, const core::UdpOptions& options,
      const asio::any_io_executor& io);

  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;
  ~UdpTransport();

  /// Sends `bytes` as one datagram to `destination`, waiting for writability when the socket's
  /// send buffer is full. Returns the bytes sent or Io (counted as an error); a cancelled
  /// wait gives Io (ECANCELED), is not counted and has sent nothing. Safe to call from any
  /// number of tasks at once, next to a pending recv_from.
  asio::awaitable<Expected<std::size_t, core::CoreError>> send_to(
      std::span<const std::uint8_t> bytes, asio::ip::udp::endpoint destination);

  /// Receives one datagram into `buffer` (a longer one is cut to the buffer's length, the rest
  /// is lost). Data already waiting is taken even when the time-out is due. Fails with
  /// OperationTimeout when the read time-out passes first or Io on a receive error, both
  /// counted as errors. A cancelled wait gives Io (ECANCELED), is not counted and consumes
  /// nothing.
  asio::awaitable<Expected<UdpDatagram, core::CoreError>> recv_from(std::span<std::uint8_t> buffer);

  /// Waits for readiness of the socket without consuming anything, so the transport can be a
  /// branch of a runtime wait (runtime::ReadableBranch<UdpTransport>); recv_from afterwards
  /// takes the waiting datagram without suspending.
  template <class CompletionToken>
  auto async_wait(asio::socket_base::wait_type type, CompletionToken&& token) {
    return socket_.async_wait(type, std::forward<CompletionToken>(token));
  }
  /// The readiness kind a ReadableBranch asks for.
  static constexpr asio::socket_base::wait_type wait_read = asio::socket_base::wait_read;

  /// The socket's bound address, asked of the operating system.
  Expected<asio::ip::udp::endpoint, core::CoreError> local_addr() const;

  /// The traffic counters of this socket.
  const std::shared_ptr<TransportStats>& stats() const noexcept { return stats_; }

  /// The read time-out in force (none: receives wait as long as needed).
  std::optional<std::chrono::nanoseconds> read_timeout() const noexcept { return read_timeout_; }

  /// The socket's descriptor, for inspection (socket options); never close it.
  int native_handle() const noexcept { return fd_; }

 private:
  // Only bind_address can name this tag, so only it can build a transport.
  struct Private {
    explicit Private() = default;
  };

 public:
  /// Used by bind_address through std::make_shared; not callable from outside.
  UdpTransport(Private, asio::ip::udp::socket socket,
               std::optional<std::chrono::nanoseconds> read_timeout);

 private:
  // Hands a datagram to the capture tap (returns at once: no hub is ever set).
  void capture(bool inbound, std::span<const std::uint8_t> bytes,
               const asio::ip::udp::endpoint& peer);

  asio::ip::udp::socket socket_;
  int fd_;
  std::optional<std::chrono::nanoseconds> read_timeout_;
  std::shared_ptr<TransportStats> stats_;
  std::shared_ptr<capture::CaptureHub> capture_hub_;
  std::shared_ptr<capture::CaptureSettings> capture_settings_;
};

/// Looks up `host` with `port` on the blocking pool: every UDP address in the resolver's
/// order, or the lookup's error text. Names under the reserved top-level domain "invalid" or
/// holding a NUL byte fail at once without a query.
asio::awaitable<Expected<std::vector<asio::ip::udp::endpoint>, std::string>> lookup_udp_host(
    std::string host, std::uint16_t port, UdpTransport::BlockingExecutor blocking);

/// Reads a socket address literal ("1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5"); none otherwise.
std::optional<asio::ip::udp::endpoint> parse_udp_socket_address(std::string_view text);

/// Resolves a send target (already trimmed by the caller): a socket address literal is taken
/// as it is; anything else is split into host and port at the last colon and looked up on the
/// blocking pool, and the first address wins. The error is the reason text: the lookup's error or
/// "no addresses resolved".
asio::awaitable<Expected<asio::ip::udp::endpoint, std::string>> resolve_udp_target(
    std::string text, UdpTransport::BlockingExecutor blocking);

/// The platform's usual text of a socket address: "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5".
std::string udp_address_text(const asio::ip::udp::endpoint& address);

}  // namespace nuvex::transport
