#pragma once
// The TCP transport: a client connects to one peer, a server listener accepts clients, and every
// connection reads once, writes whole payloads, shuts its sending side down and reports its
// addresses. Every socket is close-on-exec and non-blocking.
//
// A connection is two parts that share the addresses, the capture hooks and the counters:
//   - TcpReader: owned by the one task that reads; never locked.
//   - TcpWriter: shared by every sender; its own async mutex keeps whole writes apart.
// The socket closes when both parts are gone; an accepted connection then returns its permit.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nuvex/base/expected.hpp>
#include <nuvex/core/endpoint.hpp>
#include <nuvex/core/error.hpp>
#include <nuvex/core/options.hpp>
#include <nuvex/runtime/semaphore.hpp>
#include <nuvex/transport/stats.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nuvex::capture {
class CaptureHub;
class CaptureSettings;
}  // namespace nuvex::capture

namespace nuvex::transport {

/// The capture hub of a connection with the settings that filter it; both null in this program.
struct TcpCapture {
  std::shared_ptr<capture::CaptureHub> hub;            ///< null: the tap returns at once
  std::shared_ptr<capture::CaptureSettings> settings;  ///< consulted only with a hub
};

/// One permit of a listener's connection limit; returned when the last copy is dropped.
using ConnectionPermit = runtime::Permit;

namespace detail {
struct TcpSocketCore;
}  // namespace detail

/// The receiving part of a connection. Move-only; read by one task at a time.
class TcpReader {
 public:
  explicit TcpReader(std::shared_ptr<detail::TcpSocketCore> core) : core_(std::move(core)) {}
  TcpReader(TcpReader&&) noexcept = default;
  TcpReader& operator=(TcpReader&&) noexcept = default;
  TcpReader(const TcpReader&) = delete;
  TcpReader& operator=(const TcpReader&) = delete;

  /// The remote address, read when the connection was made.
  const asio::ip::tcp::endpoint& peer_addr() const noexcept;
  /// The local address, read when the connection was made.
  const asio::ip::tcp::endpoint& local_addr() const noexcept;
  /// The connection's counters (shared with the writer).
  const std::shared_ptr<TransportStats>& stats() const noexcept;
  /// The read time-out from the options, if any.
  std::optional<std::chrono::nanoseconds> read_timeout() const noexcept;
  /// The socket's descriptor, for reading options back; owned by the connection.
  int native_handle() const noexcept;

  /// The readiness kind for async_wait (the form the runtime's ReadableBranch expects).
  static constexpr asio::socket_base::wait_type wait_read = asio::socket_base::wait_read;
  /// Waits until the socket is ready for `what` (or failed) without consuming anything: an asio
  /// operation with signature void(std::error_code), per-operation cancellable. Pair it with
  /// stream_try_read; giving it up loses no data.
  template <class CompletionToken>
  auto async_wait(asio::socket_base::wait_type what, CompletionToken&& token);

  /// Internal: the socket state shared with the writer.
  detail::TcpSocketCore& core() const noexcept { return *core_; }

 private:
  std::shared_ptr<detail::TcpSocketCore> core_;
};

/// The sending part of a connection. Shared (std::shared_ptr) by all senders; not movable.
/// Dropping it shuts the sending side down, so the peer sees end of stream.
class TcpWriter {
 public:
  explicit TcpWriter(std::shared_ptr<detail::TcpSocketCore> core);
  ~TcpWriter();
  TcpWriter(const TcpWriter&) = delete;
  TcpWriter& operator=(const TcpWriter&) = delete;

  /// The remote address, read when the connection was made.
  const asio::ip::tcp::endpoint& peer_addr() const noexcept;
  /// The local address, read when the connection was made.
  const asio::ip::tcp::endpoint& local_addr() const noexcept;
  /// The connection's counters (shared with the reader).
  const std::shared_ptr<TransportStats>& stats() const noexcept;

  /// Shuts the sending side down (a FIN to the peer; reading goes on). Takes no lock, so it may
  /// be called while a write is pending: that write then ends promptly with an I/O error.
  /// "Not connected" counts as success; any other failure is Io.
  Expected<void, core::CoreError> shutdown() noexcept;

  /// Internal: the socket state shared with the reader.
  detail::TcpSocketCore& core() const noexcept { return *core_; }

 private:
  std::shared_ptr<detail::TcpSocketCore> core_;
};

/// One connected socket as its two parts.
struct TcpConnection {
  TcpReader reader;                   ///< owned by the reading task
  std::shared_ptr<TcpWriter> writer;  ///< held by the channel entry or the server's client

  /// The remote address.
  const asio::ip::tcp::endpoint& peer_addr() const noexcept { return reader.peer_addr(); }
  /// The local address.
  const asio::ip::tcp::endpoint& local_addr() const noexcept { return reader.local_addr(); }
  /// The counters shared by both parts.
  const std::shared_ptr<TransportStats>& stats() const noexcept { return reader.stats(); }
};

/// Reads once into `buffer` (8192 bytes in this program; never empty): returns the bytes read (at
/// least 1), ConnectionClosed "peer {} closed connection" at end of stream, Io on a socket error,
/// or OperationTimeout when the read time-out passes first. Data already waiting is returned even
/// with a zero time-out. A cancelled read returns Cancelled and has consumed nothing.
asio::awaitable<Expected<std::size_t, core::CoreError>> stream_read(TcpReader& reader,
                                                                    std::span<std::uint8_t> buffer);

/// One read attempt without waiting: the bytes read, none when nothing is waiting yet, or the
/// same errors as stream_read (end of stream, I/O error), counted and captured the same way.
Expected<std::optional<std::size_t>, core::CoreError> stream_try_read(
    TcpReader& reader, std::span<std::uint8_t> buffer);

/// Writes all of `bytes` under the writer's lock, so two writes never interleave. Returns Io on
/// a socket error ("write zero" when the socket takes nothing) and OperationTimeout when the
/// write time-out passes first (some bytes may then have been sent). A cancelled write returns
/// Cancelled.
asio::awaitable<Expected<void, core::CoreError>> stream_write(TcpWriter& writer,
                                                              std::span<const std::uint8_t> bytes);

/// An accepted client: its id, its connection and the permit it holds (when there is a limit).
/// The connection holds a copy of the permit too, so the permit returns once the socket closes.
struct AcceptedClient {
  core::ClientId id = 0;                   ///< 1, 2, ... per listener; never reused
  TcpConnection connection;                ///< both parts of the accepted socket
  std::optional<ConnectionPermit> permit;  ///< present when max_connections is set
};

/// A bound, listening TCP server socket with its options, id counter and connection limit.
/// Movable; the accept task owns it and closing drops it (the listening socket closes). It must
/// outlive a pending accept.
class TcpServerListener {
 public:
  struct State;
  explicit TcpServerListener(std::unique_ptr<State> state);
  TcpServerListener(TcpServerListener&&) noexcept;
  TcpServerListener& operator=(TcpServerListener&&) noexcept;
  ~TcpServerListener();

  /// The bound address as text ("0.0.0.0:502", "[::1]:40000").
  const std::string& bound_address() const noexcept;
  /// The bound address.
  asio::ip::tcp::endpoint local_endpoint() const;
  /// The options applied to every accepted socket.
  const core::TcpOptions& options() const noexcept;
  /// The listening socket's descriptor; owned by the listener.
  int native_handle() const noexcept;

  /// Waits for a permit (when there is a limit), then for the next client. A failure that
  /// belongs to one incoming connection drops it with a WARN and goes on; running out of
  /// descriptors or memory logs, waits 100 ms and retries. Only a failure of the listening
  /// socket itself is returned (Io); a cancelled accept returns Cancelled.
  asio::awaitable<Expected<AcceptedClient, core::CoreError>> accept();

 private:
  std::unique_ptr<State> state_;
};

/// Opens a TCP client connection: reads and checks the options of the endpoint's query, resolves
/// the host (IP literals directly, names on the blocking pool), tries each address in order with
/// the full connect time-out, applies the options and wraps the socket.
/// Errors: InvalidRequest (unreadable query value) or a wrapped CoreError; Cancelled when the
/// open is cancelled. Sockets are made on `executor` (the runtime's, not a task's strand);
/// names are looked up on `blocking_executor`.
asio::awaitable<Expected<TcpConnection, core::ManagerError>> connect(
    core::Endpoint endpoint, asio::any_io_executor executor,
    asio::any_io_executor blocking_executor);

/// Binds a TCP server listener on an IP literal (address reuse, backlog 128); no name lookup.
/// The listener and every accepted socket are made on `executor` (the runtime's).
/// Errors: InvalidRequest (unreadable query value) or a wrapped CoreError.
Expected<TcpServerListener, core::ManagerError> listen(const core::Endpoint& endpoint,
                                                       const asio::any_io_executor& executor);

/// Applies no-delay (failure: InvalidConfiguration "failed to set nodelay: {}"), then keepalive
/// and buffer sizes (failures only logged as WARN) to a socket.
Expected<void, core::CoreError> apply_tcp_options(asio::ip::tcp::socket& socket,
                                                  const core::TcpOptions& options);

/// Makes a connection of a connected socket: reads the peer, then the local address (failure:
/// Io, the socket is closed), takes the time-outs of `options`, zeroed counters and `capture`.
/// `permit` is kept until both parts are gone.
Expected<TcpConnection, core::CoreError> wrap_tcp_stream(
    asio::ip::tcp::socket socket, const core::TcpOptions& options, TcpCapture capture,
    std::optional<ConnectionPermit> permit = std::nullopt);

/// A socket address as text: "127.0.0.1:80", "[::1]:80", "[fe80::1%2]:80" (scope id when not 0).
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

/// Resolves (host, port) with the system resolver on the blocking pool, in the order returned.
/// Names under the reserved top-level domain "invalid" or holding a NUL byte fail at once
/// without a query. The error is the resolver's text (e.g. "Name or service not known").
asio::awaitable<Expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_tcp_host(
    std::string host, std::uint16_t port, asio::any_io_executor blocking_executor);

// ---- implementation of the template above ----

namespace detail {
/// The socket of a connection, shared by its two parts.
asio::ip::tcp::socket& socket_of(TcpSocketCore& core) noexcept;
}  // namespace detail

template <class CompletionToken>
auto TcpReader::async_wait(asio::socket_base::wait_type what, CompletionToken&& token) {
  return detail::socket_of(*core_).async_wait(what, std::forward<CompletionToken>(token));
}

}  // namespace nuvex::transport
