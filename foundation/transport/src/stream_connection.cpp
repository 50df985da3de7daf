// A connected TCP socket: wrapping, reads, whole writes, shutdown of the sending side.

#include <fmt/format.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <nuvex/capture/tap.hpp>
#include <utility>

#include "stream_core.hpp"

namespace nuvex::transport {

using core::CoreError;
using core::IoError;

namespace detail {

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  // Options saturate durations well below the clock's range, so this cannot overflow.
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    const std::optional<std::chrono::nanoseconds>& timeout) {
  if (!timeout) return std::nullopt;
  return deadline_after(*timeout);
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
  return detail::ip_address_text(endpoint.address(), endpoint.port());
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

  auto core = std::make_shared<detail::TcpSocketCore>(
      std::move(socket), peer, local, std::move(capture), options, std::move(permit));
  return TcpConnection{TcpReader(core), std::make_shared<TcpWriter>(core)};
}

// ---- reads ----

namespace {

/// Counts and captures `count` bytes just read into `buffer`.
std::size_t took_in(detail::TcpSocketCore& core, std::span<std::uint8_t> buffer,
                    std::size_t count) {
  core.stats->count_rx(count);
  capture::capture_tcp(core.capture.hub, core.capture.settings, capture::CaptureDirection::Inbound,
                       buffer.first(count), core.local, core.peer);
  return count;
}

/// The error of a read that found the end of the stream; counted.
CoreError peer_closed(detail::TcpSocketCore& core) {
  core.stats->count_error();
  return CoreError::connection_closed(
      fmt::format("peer {} closed connection", socket_address_text(core.peer)));
}

/// The Io error of a failed read or write; counted.
CoreError failed(detail::TcpSocketCore& core, const std::error_code& error) {
  core.stats->count_error();
  return detail::io_error(error.value());
}

}  // namespace

Expected<std::optional<std::size_t>, CoreError> stream_try_read(TcpReader& reader,
                                                                std::span<std::uint8_t> buffer) {
  detail::TcpSocketCore& core = reader.core();
  if (buffer.empty()) return std::optional<std::size_t>(0);  // recv would report end of stream
  for (;;) {
    const ssize_t n = ::recv(core.fd, buffer.data(), buffer.size(), 0);
    if (n > 0)
      return std::optional<std::size_t>(took_in(core, buffer, static_cast<std::size_t>(n)));
    if (n == 0) return unexpected(peer_closed(core));
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return std::optional<std::size_t>();
    return unexpected(failed(core, std::error_code(error, std::system_category())));
  }
}

asio::awaitable<Expected<std::size_t, CoreError>> stream_read(TcpReader& reader,
                                                              std::span<std::uint8_t> buffer) {
  detail::TcpSocketCore& core = reader.core();
  // Polled before any wait, so waiting data is returned even with a zero time-out.
  auto attempt = stream_try_read(reader, buffer);
  if (!attempt) co_return unexpected(std::move(attempt).error());
  if (const auto& got = *attempt) co_return *got;

  // Nothing yet: asio's own read waits and reads under the reactor's lock, so no readiness is
  // missed and no extra registration call is made per read.
  const detail::TransferResult read = co_await detail::transfer(
      core.socket.get_executor(),
      [&](auto token) {
        return core.socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                           std::move(token));
      },
      detail::deadline_after(core.read_timeout));
  if (read.bytes > 0) co_return took_in(core, buffer, read.bytes);
  switch (read.outcome) {
    case detail::WaitOutcome::timed_out:
      // Only a read with a time-out times out.
      co_return unexpected(
          CoreError::operation_timeout(core.read_timeout.value_or(std::chrono::nanoseconds{})));
    case detail::WaitOutcome::cancelled: co_return unexpected(CoreError::cancelled("tcp read"));
    case detail::WaitOutcome::ready:  // a read of nothing without an error: end of stream
      co_return unexpected(peer_closed(core));
    case detail::WaitOutcome::failed: break;
  }
  if (read.error == asio::error::eof) co_return unexpected(peer_closed(core));
  co_return unexpected(failed(core, read.error));
}

// ---- writes ----

asio::awaitable<Expected<void, CoreError>> stream_write(TcpWriter& writer,
                                                        std::span<const std::uint8_t> bytes) {
  detail::TcpSocketCore& core = writer.core();
  std::optional<runtime::MutexGuard> guard = core.write_lock.try_lock();
  if (!guard) {
    auto [lock_error, granted] =
        co_await core.write_lock.async_lock(asio::experimental::as_tuple(asio::use_awaitable));
    if (lock_error) co_return unexpected(CoreError::cancelled("tcp write"));
    guard.emplace(std::move(granted));
  }
  const auto deadline = detail::deadline_after(core.write_timeout);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::span<const std::uint8_t> rest = bytes.subspan(written);
    const ssize_t n = ::send(core.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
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
      co_return unexpected(failed(core, std::error_code(error, std::system_category())));
    }
    // The socket is full: let asio wait for room and write what fits.
    if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return unexpected(CoreError::cancelled("tcp write"));
    }
    const detail::TransferResult sent = co_await detail::transfer(
        core.socket.get_executor(),
        [&](auto token) {
          return core.socket.async_write_some(asio::buffer(rest.data(), rest.size()),
                                              std::move(token));
        },
        deadline);
    written += sent.bytes;
    switch (sent.outcome) {
      case detail::WaitOutcome::ready: continue;
      case detail::WaitOutcome::timed_out:
        // Only a write with a time-out times out.
        co_return unexpected(
            CoreError::operation_timeout(core.write_timeout.value_or(std::chrono::nanoseconds{})));
      case detail::WaitOutcome::cancelled: co_return unexpected(CoreError::cancelled("tcp write"));
      case detail::WaitOutcome::failed: co_return unexpected(failed(core, sent.error));
    }
  }

  core.stats->count_tx(bytes.size());
  capture::capture_tcp(core.capture.hub, core.capture.settings, capture::CaptureDirection::Outbound,
                       bytes, core.local, core.peer);
  co_return Expected<void, CoreError>{};
}

}  // namespace nuvex::transport
