// Opening TCP channels: the client connect with name resolution, the server listener and accept.

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <nuvex/core/duration.hpp>
#include <nuvex/log/log.hpp>
#include <utility>

#include "stream_core.hpp"

namespace nuvex::transport {

using core::CoreError;
using core::IoError;
using core::ManagerError;

namespace {

// Queue length given to listen(2); while the connection limit is reached, new clients wait in this
// queue.
constexpr int listen_backlog = 128;
// Pause before retrying accept after a resource failure; the warning text in accept states it as
// 100ms.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

/// One connect attempt bounded by `timeout`; the failure's text on failure.
asio::awaitable<Expected<asio::ip::tcp::socket, std::string>> connect_one(
    asio::any_io_executor executor, asio::ip::tcp::endpoint address,
    std::chrono::nanoseconds timeout) {
  // A fresh socket per attempt, opened for this address's family, so IPv4 and IPv6 candidates can
  // be mixed in one list.
  auto opened = detail::open_socket<asio::ip::tcp::socket>(executor, address.protocol());
  if (!opened) co_return unexpected(base::os_error_text(opened.error()));
  asio::ip::tcp::socket socket = std::move(*opened);

  // A cancelled caller starts no connect; the failure then reads as the text of ECANCELED.
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return unexpected(base::os_error_text(ECANCELED));
  }
  asio::steady_timer timer(executor, detail::deadline_after(timeout));
  // Connect and timer race: wait_for_one finishes on the first to complete and cancels the other,
  // and order[0] is the index of the winner, 0 for the connect and 1 for the timer.
  auto [order, connect_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          socket.async_connect(address, asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The connect finished first, so its own result decides, even if the deadline was about to pass.
  if (order[0] == 0) {
    if (!connect_error) co_return std::move(socket);
    co_return unexpected(base::os_error_text(connect_error.value()));
  }
  // The timer fired cleanly before the connect did, so this is a time-out.
  if (!timer_error) {
    co_return unexpected(
        fmt::format("connection timeout after {}", core::format_duration(timeout)));
  }
  // The timer ended with an error before the connect finished, which is reported as a
  // cancellation.
  co_return unexpected(base::os_error_text(ECANCELED));
}

/// Errors of accept(2) that belong to one incoming connection: drop it and go on.
bool is_connection_failure(int error) {
  // True for errors tied to the one incoming connection, so accept logs it, drops it and keeps
  // listening.
  switch (error) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:  // a firewall rule refused this connection
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET: return true;
    default: return false;
  }
}

/// Errors of accept(2) that mean the process or system ran short: pause and retry.
bool is_resource_failure(int error) {
  // EMFILE and ENFILE are descriptor limits, ENOBUFS and ENOMEM memory; the listening socket stays
  // usable, so accept pauses and retries.
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

/// Logs a dropped incoming connection.
void warn_dropped(const CoreError& error) {
  NUVEX_WARN(detail::stream_log_target, "incoming TCP connection dropped",
             log::err("error", error));
}

}  // namespace

// ---- name resolution ----

asio::awaitable<Expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_tcp_host(
    std::string host, std::uint16_t port, asio::any_io_executor blocking_executor) {
  // The lookup is limited to stream sockets and gives bare addresses; the port is attached below.
  auto found = co_await detail::lookup_host(std::move(host), SOCK_STREAM, blocking_executor);
  if (!found) co_return unexpected(std::move(found).error());
  std::vector<asio::ip::tcp::endpoint> endpoints;
  // Every address gets the same port, in the order the lookup returned them.
  for (const asio::ip::address& address : *found) endpoints.emplace_back(address, port);
  co_return endpoints;
}

// ---- client ----

asio::awaitable<Expected<TcpConnection, ManagerError>> connect(
    core::Endpoint endpoint, asio::any_io_executor executor,
    asio::any_io_executor blocking_executor) {
  // Option errors are already a ManagerError and go back unwrapped; validation errors below are
  // wrapped as transport errors.
  auto options = core::tcp_options_from_params(endpoint.params);
  if (!options) co_return unexpected(std::move(options).error());
  if (auto valid = core::validate_tcp_options(*options); !valid) {
    co_return unexpected(ManagerError::transport(std::move(valid).error()));
  }
  auto refused = [](std::string text) {
    return unexpected(ManagerError::transport(CoreError::connection_refused(std::move(text))));
  };
  // Checked after the options, so a bad option is reported even for a non-TCP endpoint.
  if (endpoint.protocol != core::Protocol::Tcp) {
    co_return unexpected(ManagerError::transport(CoreError::unsupported_protocol(
        fmt::format("{} is not a byte-stream endpoint", core::protocol_name(endpoint.protocol)))));
  }

  std::vector<asio::ip::tcp::endpoint> candidates;
  if (auto literal = detail::parse_ip_literal(endpoint.host)) {
    candidates.emplace_back(*literal, endpoint.port);
  } else {
    auto resolved = co_await resolve_tcp_host(endpoint.host, endpoint.port, blocking_executor);
    if (!resolved) {
      co_return refused(fmt::format("DNS lookup for {}:{} failed: {}", endpoint.host, endpoint.port,
                                    resolved.error()));
    }
    candidates = std::move(*resolved);
  }
  // A lookup that succeeds with no addresses is still a refusal, with its own message.
  if (candidates.empty()) {
    co_return refused(fmt::format("no addresses resolved for {}:{}", endpoint.host, endpoint.port));
  }

  // Each address gets the full time-out; the last failure is the one reported.
  std::optional<asio::ip::tcp::socket> connected;
  // Stays empty when no attempt runs; the cancellation check after the loop covers that case.
  std::string last_failure;
  // A cancelled open tries no further address and is not reported as refused.
  for (const asio::ip::tcp::endpoint& address : candidates) {
    // Checked before each address so that a cancel between attempts stops the loop.
    if (detail::cancelled(co_await asio::this_coro::cancellation_state)) break;
    auto attempt = co_await connect_one(executor, address, options->connect_timeout);
    if (attempt) {
      connected.emplace(std::move(*attempt));
      break;
    }
    last_failure = std::move(attempt).error();
  }
  // A connection that succeeded wins even if cancellation arrived after it.
  if (!connected && detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return unexpected(ManagerError::transport(CoreError::cancelled("tcp connect")));
  }
  if (!connected) co_return refused(std::move(last_failure));

  // Socket options are applied to the connected socket before wrapping; the client side gets an
  // empty TcpCapture.
  if (auto applied = apply_tcp_options(*connected, *options); !applied) {
    co_return unexpected(ManagerError::transport(std::move(applied).error()));
  }
  auto wrapped = wrap_tcp_stream(std::move(*connected), *options, TcpCapture{});
  if (!wrapped) co_return unexpected(ManagerError::transport(std::move(wrapped).error()));
  co_return std::move(*wrapped);
}

// ---- server ----

struct TcpServerListener::State {
  asio::ip::tcp::acceptor acceptor;
  int fd;                  // the listening descriptor, owned by acceptor
  asio::ip::tcp protocol;  // of the listening socket, for the accepted ones
  core::TcpOptions options;
  // Ids are handed out from 1 upward by fetch_add, so concurrent accepts on one listener never
  // share an id.
  std::atomic<core::ClientId> next_client_id{1};
  std::shared_ptr<runtime::Semaphore> limit;  // null without max_connections
  TcpCapture capture;                         // handed to every accepted connection
  // Filled after listen from the socket's actual address, not the requested one.
  std::string bound_address;
};

TcpServerListener::TcpServerListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpServerListener::TcpServerListener(TcpServerListener&&) noexcept = default;
TcpServerListener& TcpServerListener::operator=(TcpServerListener&&) noexcept = default;
TcpServerListener::~TcpServerListener() = default;

const std::string& TcpServerListener::bound_address() const noexcept {
  return state_->bound_address;
}
// An error is ignored and yields a default-constructed endpoint.
asio::ip::tcp::endpoint TcpServerListener::local_endpoint() const {
  std::error_code ignored;
  return state_->acceptor.local_endpoint(ignored);
}
const core::TcpOptions& TcpServerListener::options() const noexcept { return state_->options; }
// Owned by the acceptor: callers must not close it.
int TcpServerListener::native_handle() const noexcept { return state_->fd; }

Expected<TcpServerListener, ManagerError> listen(const core::Endpoint& endpoint,
                                                 const asio::any_io_executor& executor) {
  auto options = core::tcp_options_from_params(endpoint.params);
  if (!options) return unexpected(std::move(options).error());
  if (auto valid = core::validate_tcp_options(*options); !valid) {
    return unexpected(ManagerError::transport(std::move(valid).error()));
  }
  if (endpoint.protocol != core::Protocol::Tcp) {
    return unexpected(ManagerError::transport(CoreError::unsupported_protocol(fmt::format(
        "{} does not support stream listen/accept", core::protocol_name(endpoint.protocol)))));
  }
  // Unlike connect, listen resolves no names: the host must be an IP literal.
  auto literal = detail::parse_ip_literal(endpoint.host);
  if (!literal) {
    return unexpected(ManagerError::transport(
        CoreError::invalid_endpoint(fmt::format("cannot parse IP: {}", endpoint.host))));
  }
  const asio::ip::tcp::endpoint address(*literal, endpoint.port);
  // Every failure from opening through listen is reported as a bind failure carrying errno and the
  // address text.
  auto bind_failed = [&address](int error) {
    return unexpected(ManagerError::transport(CoreError::io(IoError::custom(
        error, fmt::format("failed to bind TCP listener {}: {}", socket_address_text(address),
                           base::os_error_text(error))))));
  };

  auto opened = detail::open_socket<asio::ip::tcp::acceptor>(executor, address.protocol());
  if (!opened) return bind_failed(opened.error());
  asio::ip::tcp::acceptor acceptor = std::move(*opened);
  // bind and listen are called directly on the raw descriptor; the acceptor keeps ownership and
  // closes it on every early return.
  const int fd = acceptor.native_handle();
  // SO_REUSEADDR must precede bind to take effect; set_int_option returns 0 or an errno.
  if (int failed = detail::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    return bind_failed(failed);
  }
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return bind_failed(errno);
  }
  if (::listen(fd, listen_backlog) != 0) return bind_failed(errno);

  std::unique_ptr<TcpServerListener::State> state(
      new TcpServerListener::State{.acceptor = std::move(acceptor),
                                   .fd = fd,
                                   .protocol = address.protocol(),
                                   .options = *options,
                                   .limit = nullptr,
                                   .capture = {},
                                   .bound_address = {}});
  // The semaphore starts with max_connections permits; without the option, limit stays null and
  // accept takes none.
  if (const auto& max_connections = options->max_connections) {
    state->limit = std::make_shared<runtime::Semaphore>(*max_connections);
  }
  std::error_code error;
  // Read back so that a request for port 0 reports the port the kernel chose.
  asio::ip::tcp::endpoint bound = state->acceptor.local_endpoint(error);
  if (error) return unexpected(ManagerError::transport(detail::io_error(error.value())));
  state->bound_address = socket_address_text(bound);
  return TcpServerListener(std::move(state));
}

asio::awaitable<Expected<AcceptedClient, CoreError>> TcpServerListener::accept() {
  State& state = *state_;
  // The permit comes first: while the limit is reached, clients wait in the backlog.
  std::optional<ConnectionPermit> permit;
  if (state.limit) {
    if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return unexpected(CoreError::cancelled("tcp accept"));
    }
    // A failed semaphore wait is reported as a cancellation, and no permit is held then.
    auto [error, granted] =
        co_await state.limit->async_acquire(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return unexpected(CoreError::cancelled("tcp accept"));
    permit.emplace(std::move(granted));
  }

  // The permit taken above is kept across dropped connections, so the loop never acquires a second
  // one.
  const int listen_fd = state.fd;
  const asio::any_io_executor executor = state.acceptor.get_executor();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    // Accept is tried before any wait; the new descriptor is made close-on-exec and non-blocking
    // in the same call.
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // No pending connection: wait for the listener to become readable, with no deadline, then
      // try again.
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
          co_return unexpected(CoreError::cancelled("tcp accept"));
        }
        const detail::WaitResult waited =
            co_await detail::wait_ready(state.acceptor, asio::socket_base::wait_read, std::nullopt);
        if (waited.outcome == detail::WaitOutcome::cancelled) {
          co_return unexpected(CoreError::cancelled("tcp accept"));
        }
        if (waited.outcome == detail::WaitOutcome::failed) {
          co_return unexpected(detail::io_error(waited.error.value()));
        }
        continue;
      }
      // The failed connection is logged and skipped; the listener and the permit stay.
      if (is_connection_failure(error)) {
        warn_dropped(detail::io_error(error));
        continue;
      }
      if (is_resource_failure(error)) {
        NUVEX_WARN(detail::stream_log_target, "TCP accept failed, retrying in 100ms",
                   log::err("error", detail::io_error(error)));
        if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
          co_return unexpected(CoreError::cancelled("tcp accept"));
        }
        // Pause, then retry the same accept; an error from the wait means it was cancelled.
        asio::steady_timer pause(executor, accept_retry_pause);
        auto [paused] =
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (paused) co_return unexpected(CoreError::cancelled("tcp accept"));
        continue;
      }
      co_return unexpected(detail::io_error(error));  // the listening socket itself failed
    }

    // On a failed assign the socket does not own fd, so it is closed by hand.
    asio::ip::tcp::socket socket(executor);
    std::error_code error;
    socket.assign(state.protocol, fd, error);
    if (error) {
      ::close(fd);
      warn_dropped(detail::io_error(error.value()));
      continue;
    }
    // From here the socket owns the descriptor, so dropping it closes the connection.
    if (auto applied = apply_tcp_options(socket, state.options); !applied) {
      warn_dropped(applied.error());
      continue;
    }
    // Taken only after the options were applied, so only sockets that reached wrapping spend an
    // id.
    const core::ClientId id = state.next_client_id.fetch_add(1);
    // The accepted connection shares the listener's capture and options.
    auto wrapped = wrap_tcp_stream(std::move(socket), state.options, state.capture, permit);
    if (!wrapped) {
      warn_dropped(wrapped.error());  // the id stays spent
      continue;
    }
    co_return AcceptedClient{id, std::move(*wrapped), std::move(permit)};
  }
}

}  // namespace nuvex::transport
