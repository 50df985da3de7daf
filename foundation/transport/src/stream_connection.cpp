// A connected TCP socket: wrapping, reads, whole writes, shutdown of the sending side.

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <nuvex/capture/tap.hpp>

#include "stream_core.hpp"

namespace nuvex::transport {

using core::CoreError;
using core::IoError;

namespace detail {

CoreError io_error(int errno_value) { return CoreError::io(IoError::from_errno(errno_value)); }

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    const std::optional<std::chrono::nanoseconds>& timeout) {
  if (!timeout) return std::nullopt;
  // Options saturate durations well below the clock's range, so this cannot overflow.
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
}

asio::awaitable<bool> cancellation_requested() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::ip::tcp::socket& socket_of(TcpSocketCore& core) noexcept { return core.socket; }

}  // namespace detail

// ---- the two parts ----

const asio::ip::tcp::endpoint& TcpReader::peer_addr() const noexcept { return core_->peer; }
const asio::ip::tcp::endpoint& TcpReader::local_addr() const noexcept { return core_->local; }
const std::shared_ptr<TransportStats>& TcpReader::stats() const noexcept { return core_->stats; }
std::optional<std::chrono::nanoseconds> TcpReader::read_timeout() const noexcept {
  return core_->read_timeout;
}
int TcpReader::native_handle() const noexcept { return core_->fd; }

TcpWriter::TcpWriter(std::shared_ptr<detail::TcpSocketCore> core) : core_(std::move(core)) {}

TcpWriter::~TcpWriter() {
  // The peer learns that nothing more will come, even while the reader still runs.
  (void)shutdown();
}

const asio::ip::tcp::endpoint& TcpWriter::peer_addr() const noexcept { return core_->peer; }
const asio::ip::tcp::endpoint& TcpWriter::local_addr() const noexcept { return core_->local; }
const std::shared_ptr<TransportStats>& TcpWriter::stats() const noexcept { return core_->stats; }

Expected<void, CoreError> TcpWriter::shutdown() noexcept {
  // A plain system call on the cached descriptor: safe beside a pending write on another thread,
  // which the kernel then wakes so that it fails at once.
  if (::shutdown(core_->fd, SHUT_WR) == 0 || errno == ENOTCONN) return {};
  return unexpected(detail::io_error(errno));
}

// ---- wrapping ----

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  asio::ip::address_v6 v6 = address.to_v6();
  const unsigned long scope = v6.scope_id();
  v6.scope_id(0);  // asio would write the interface name; the usual form has the number
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, endpoint.port());
  return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
}

Expected<TcpConnection, CoreError> wrap_tcp_stream(asio::ip::tcp::socket socket,
                                                   const core::TcpOptions& options,
                                                   TcpCapture capture,
                                                   std::optional<ConnectionPermit> permit) {
  std::error_code error;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return unexpected(detail::io_error(error.value()));
  asio::ip::tcp::endpoint local = socket.local_endpoint(error);
  if (error) return unexpected(detail::io_error(error.value()));
  // The data path relies on the descriptor being non-blocking.
  socket.non_blocking(true, error);
  if (error) return unexpected(detail::io_error(error.value()));

  auto core = std::make_shared<detail::TcpSocketCore>(std::move(socket), peer, local,
                                                      std::move(capture), options,
                                                      std::move(permit));
  return TcpConnection{TcpReader(core), std::make_shared<TcpWriter>(core)};
}

// ---- reads ----

Expected<std::optional<std::size_t>, CoreError> stream_try_read(TcpReader& reader,
                                                               std::span<std::uint8_t> buffer) {
  detail::TcpSocketCore& core = reader.core();
  if (buffer.empty()) return std::optional<std::size_t>(0);  // recv would report end of stream
  for (;;) {
    const ssize_t n = ::recv(core.fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      const auto count = static_cast<std::size_t>(n);
      core.stats->count_rx(count);
      capture::capture_tcp(core.capture.hub, core.capture.settings,
                           capture::CaptureDirection::Inbound, buffer.first(count), core.local,
                           core.peer);
      return std::optional<std::size_t>(count);
    }
    if (n == 0) {
      core.stats->count_error();
      return unexpected(CoreError::connection_closed(
          fmt::format("peer {} closed connection", socket_address_text(core.peer))));
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return std::optional<std::size_t>();
    core.stats->count_error();
    return unexpected(detail::io_error(error));
  }
}

asio::awaitable<Expected<std::size_t, CoreError>> stream_read(TcpReader& reader,
                                                             std::span<std::uint8_t> buffer) {
  detail::TcpSocketCore& core = reader.core();
  const auto deadline = detail::deadline_after(core.read_timeout);
  for (;;) {
    // Polled before any wait, so waiting data is returned even with a zero time-out.
    auto attempt = stream_try_read(reader, buffer);
    if (!attempt) co_return unexpected(std::move(attempt).error());
    if (*attempt) co_return **attempt;

    const detail::WaitResult waited =
        co_await detail::wait_ready(core.socket, asio::socket_base::wait_read, deadline);
    switch (waited.outcome) {
      case detail::WaitOutcome::ready:
        break;
      case detail::WaitOutcome::timed_out:
        co_return unexpected(CoreError::operation_timeout(*core.read_timeout));
      case detail::WaitOutcome::cancelled:
        co_return unexpected(CoreError::cancelled("tcp read"));
      case detail::WaitOutcome::failed:
        core.stats->count_error();
        co_return unexpected(detail::io_error(waited.error.value()));
    }
  }
}

// ---- writes ----

asio::awaitable<Expected<void, CoreError>> stream_write(TcpWriter& writer,
                                                       std::span<const std::uint8_t> bytes) {
  detail::TcpSocketCore& core = writer.core();
  auto [lock_error, guard] =
      co_await core.write_lock.async_lock(asio::experimental::as_tuple(asio::use_awaitable));
  if (lock_error) co_return unexpected(CoreError::cancelled("tcp write"));
  const auto deadline = detail::deadline_after(core.write_timeout);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::send(core.fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      core.stats->count_error();
      co_return unexpected(CoreError::io(IoError::custom("write zero")));
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      core.stats->count_error();
      co_return unexpected(detail::io_error(error));
    }
    const detail::WaitResult waited =
        co_await detail::wait_ready(core.socket, asio::socket_base::wait_write, deadline);
    switch (waited.outcome) {
      case detail::WaitOutcome::ready:
        break;
      case detail::WaitOutcome::timed_out:
        co_return unexpected(CoreError::operation_timeout(*core.write_timeout));
      case detail::WaitOutcome::cancelled:
        co_return unexpected(CoreError::cancelled("tcp write"));
      case detail::WaitOutcome::failed:
        core.stats->count_error();
        co_return unexpected(detail::io_error(waited.error.value()));
    }
  }

  core.stats->count_tx(bytes.size());
  capture::capture_tcp(core.capture.hub, core.capture.settings,
                       capture::CaptureDirection::Outbound, bytes, core.local, core.peer);
  co_return Expected<void, CoreError>{};
}

}  // namespace nuvex::transport
