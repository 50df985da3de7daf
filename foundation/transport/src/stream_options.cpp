// Socket options of TCP connections: no-delay (required), keepalive and buffer sizes (best effort).

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <nuvex/log/log.hpp>

#include "stream_core.hpp"

namespace nuvex::transport {

namespace {

using detail::set_int_option;

/// Whole seconds of a duration for the keepalive options, capped at the int range.
int whole_seconds(std::chrono::nanoseconds d) {
  // duration_cast truncates toward zero, so 1500ms becomes 1 second and anything under a second
  // becomes 0. Negative durations clamp to 0, and a count past INT_MAX seconds is capped rather
  // than wrapped.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(seconds, 0, INT_MAX));
}

/// A byte count for SO_SNDBUF/SO_RCVBUF, clamped to the int the call takes.
int buffer_size(std::size_t size) {
  // A size above INT_MAX, such as 5 GiB on a 64-bit build, becomes INT_MAX instead of wrapping to
  // a negative int.
  return static_cast<int>(std::min<std::size_t>(size, static_cast<std::size_t>(INT_MAX)));
}

/// Keepalive: SO_KEEPALIVE on, then idle time, interval and probe count where given.
int apply_keepalive(int fd, const core::TcpOptions& options) {
  // Keepalive is switched on before its tuning values are written. The first failing call stops
  // the remaining ones and hands its errno back.
  if (int error = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return error;
  if (options.keepalive_time) {
    if (int error =
            set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(*options.keepalive_time))) {
      return error;
    }
  }
  if (options.keepalive_interval) {
    if (int error = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                                   whole_seconds(*options.keepalive_interval))) {
      return error;
    }
  }
  if (options.keepalive_retries) {
    // keepalive_retries is unsigned 32-bit, so values above INT_MAX would turn negative in the int
    // cast; they are capped first.
    const auto count = std::min<std::uint32_t>(*options.keepalive_retries, INT_MAX);
    if (int error = set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(count))) {
      return error;
    }
  }
  // 0 means every requested keepalive option was set.
  return 0;
}

}  // namespace

Expected<void, core::CoreError> apply_tcp_options(asio::ip::tcp::socket& socket,
                                                  const core::TcpOptions& options) {
  const int fd = socket.native_handle();
  // The flag is written in both directions: false explicitly stores 0 rather than leaving the
  // system's value.
  if (int error = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, options.nodelay ? 1 : 0)) {
    // Only a no-delay failure aborts setup; it becomes a configuration error carrying the OS text.
    return unexpected(core::CoreError::invalid_configuration(
        fmt::format("failed to set nodelay: {}", base::os_error_text(error))));
  }

  // Keepalive is touched only when at least one keepalive setting is given, so a socket with none
  // keeps SO_KEEPALIVE as the system left it.
  if (options.keepalive_time || options.keepalive_interval || options.keepalive_retries) {
    if (int error = apply_keepalive(fd, options)) {
      // Keepalive and buffer-size failures are best effort: they are logged as warnings and setup
      // carries on.
      NUVEX_WARN(detail::stream_log_target, "failed to set TCP keepalive",
                 log::err("error", base::os_error_text(error)));
    }
  }
  if (options.send_buffer) {
    if (int error = set_int_option(fd, SOL_SOCKET, SO_SNDBUF, buffer_size(*options.send_buffer))) {
      NUVEX_WARN(detail::stream_log_target, "failed to set TCP send buffer size",
                 log::err("error", base::os_error_text(error)),
                 log::num("size", *options.send_buffer));
    }
  }
  if (options.recv_buffer) {
    if (int error = set_int_option(fd, SOL_SOCKET, SO_RCVBUF, buffer_size(*options.recv_buffer))) {
      NUVEX_WARN(detail::stream_log_target, "failed to set TCP receive buffer size",
                 log::err("error", base::os_error_text(error)),
                 log::num("size", *options.recv_buffer));
    }
  }
  // Also reached when a best-effort option failed.
  return {};
}

}  // namespace nuvex::transport
