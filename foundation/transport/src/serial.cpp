// Serial transport: open and configure a device, then read, write, drive RTS, drain and close
// it under the port's single lock.

#include <nuvex/base/path_text.hpp>
#include <nuvex/transport/serial.hpp>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <nuvex/capture/tap.hpp>
#include <nuvex/core/duration.hpp>
#include <nuvex/core/io_error.hpp>
#include <nuvex/log/log.hpp>

#include "cancelled.hpp"
#include "serial_line.hpp"

namespace nuvex::transport {
namespace {

using asio::experimental::as_tuple;
using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using core::CoreError;
using core::IoError;
using WaitType = asio::posix::stream_descriptor::wait_type;
using detail::cancelled;

constexpr const char* exclusive_lock_text = "Unable to acquire exclusive lock on serial port";

/// Owns a descriptor until it is released: the failure paths of open, the drain's duplicate.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(FdCloser&& other) noexcept : fd_(other.release()) {}
  ~FdCloser() { reset(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  FdCloser& operator=(FdCloser&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(release());
  }

 private:
  int fd_;
};

/// Gives up the exclusive use at once, even while a timed-out drain still holds a duplicate
/// of the descriptor. The exclusive flag lives on the terminal, not on the descriptor: a
/// pseudo-terminal whose other end stays open would refuse later openers without this.
void release_exclusive_use(int fd) {
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
}

/// Opens, locks and configures the device; returns the descriptor or the failure text.
Expected<int, std::string> open_device(const std::string& path,
                                       const core::SerialSettings& settings) {
  if (base::path_holds_nul(path)) return unexpected(std::string(base::nul_in_path_message));
  // A pseudo-terminal gets no speed and keeps its pending data; the test is made on the
  // canonical path so that a link to one counts too.
  const bool pseudo_terminal = detail::is_pseudo_terminal_path(detail::resolved_device_path(path));
  const std::uint32_t speed = pseudo_terminal ? 0 : settings.baud;

  const int raw = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return unexpected(base::os_error_text(errno));
  FdCloser owner(raw);

  // The lock comes first: an opener that loses it must not touch the holder's exclusive flag.
  if (::flock(raw, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return unexpected(std::string(exclusive_lock_text));
    return unexpected(base::os_error_text(e));
  }
  if (::ioctl(raw, TIOCEXCL) != 0) return unexpected(base::os_error_text(errno));
  if (Expected<void, std::string> line =
          detail::configure_line(raw, settings, speed, pseudo_terminal);
      !line) {
    release_exclusive_use(raw);
    return unexpected(std::move(line).error());
  }
  return owner.release();
}

}  // namespace

Expected<std::shared_ptr<SerialHandle>, CoreError> SerialHandle::open(
    const core::Endpoint& endpoint, const asio::any_io_executor& io, asio::any_io_executor blocking,
    SerialOpenOptions options) {
  Expected<core::SerialSettings, CoreError> settings =
      core::serial_settings_from_params(endpoint.params);
  if (!settings) return unexpected(std::move(settings).error());
  const std::string& path = endpoint.host;
  auto open_failed = [&](const std::string& text) {
    return CoreError::serial_open(fmt::format("open {} failed: {}", path, text));
  };

  // The wake-up descriptor of interrupt() comes first: nothing else is held if it fails.
  asio::posix::stream_descriptor wake(io);
  asio::error_code ec;
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return unexpected(open_failed(base::os_error_text(errno)));
  wake.assign(wake_fd, ec);
  if (ec) {
    ::close(wake_fd);
    return unexpected(open_failed(base::os_error_text(ec.value())));
  }

  Expected<int, std::string> fd = open_device(path, *settings);
  if (!fd) return unexpected(open_failed(fd.error()));

  // Registers the descriptor with the runtime's reactor for readiness.
  asio::posix::stream_descriptor port(io);
  port.assign(*fd, ec);
  if (ec) {
    release_exclusive_use(*fd);
    ::close(*fd);
    return unexpected(open_failed(base::os_error_text(ec.value())));
  }
  if (!options.sys) options.sys = std::make_shared<PosixSerialSys>();
  if (options.rts_toggle) settings->rts_toggle = options.rts_toggle;
  if (options.rts_delay) settings->rts_delay = options.rts_delay;

  std::shared_ptr<SerialHandle> handle(new SerialHandle(
      path, *settings, std::move(port), std::move(wake), std::move(blocking), std::move(options)));
  NUVEX_INFO("nuvex_transport::serial", "serial port opened", log::text("port_name", path),
             log::num("baud", settings->baud));
  return handle;
}

SerialHandle::SerialHandle(std::string port_name, core::SerialSettings settings,
                           asio::posix::stream_descriptor port, asio::posix::stream_descriptor wake,
                           asio::any_io_executor blocking, SerialOpenOptions options)
    : port_name_(std::move(port_name)),
      settings_(settings),
      port_(std::move(port)),
      blocking_(std::move(blocking)),
      sys_(std::move(options.sys)),
      drain_timeout_(options.drain_timeout),
      wake_(std::move(wake)) {}

SerialHandle::~SerialHandle() {
  if (port_.is_open()) release_exclusive_use(port_.native_handle());
}

asio::awaitable<Expected<std::size_t, CoreError>> SerialHandle::read(
    std::span<std::uint8_t> buffer) {
  Expected<runtime::MutexGuard, CoreError> guard = co_await take_lock("read");
  if (!guard) co_return unexpected(std::move(guard).error());
  if (buffer.empty()) co_return std::size_t{0};

  // A read time-out of 0 means "no time-out": taken literally, every read would end at once
  // and the receive task would spin.
  const bool bounded = settings_.read_timeout > std::chrono::nanoseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + settings_.read_timeout;
  for (;;) {
    const ssize_t n = ::read(port_.native_handle(), buffer.data(), buffer.size());
    if (n > 0) {
      stats_.count_rx(static_cast<std::uint64_t>(n));
      co_return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      stats_.count_error();
      co_return unexpected(closed_error());  // the device went away
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      stats_.count_error();
      co_return unexpected(CoreError::io(IoError::from_errno(e)));
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return unexpected(cancelled_error("read"));
    }
    const WaitResult wait = co_await wait_ready(WaitType::wait_read, bounded ? &deadline : nullptr);
    switch (wait.outcome) {
      case Wait::ready: break;
      case Wait::cancelled: co_return unexpected(cancelled_error("read"));
      case Wait::timed_out:
        stats_.count_error();
        co_return unexpected(CoreError::serial_timeout(
            fmt::format("read timeout after {} on {}",
                        core::format_duration(settings_.read_timeout), port_name_)));
      case Wait::failed:
        stats_.count_error();
        co_return unexpected(CoreError::io(IoError::from_errno(wait.error.value())));
    }
  }
}

asio::awaitable<Expected<std::size_t, CoreError>> SerialHandle::write(
    std::span<const std::uint8_t> bytes) {
  Expected<runtime::MutexGuard, CoreError> guard = co_await take_lock("write");
  if (!guard) co_return unexpected(std::move(guard).error());
  if (bytes.empty()) co_return std::size_t{0};

  const bool toggle = settings_.rts_toggle.value_or(false);
  if (toggle) {
    if (Expected<void, CoreError> raised = set_rts_locked(true); !raised) {
      stats_.count_error();
      co_return unexpected(std::move(raised).error());
    }
  }
  Expected<std::size_t, CoreError> written = unexpected(cancelled_error("write"));
  if (!cancelled(co_await asio::this_coro::cancellation_state)) {
    written = co_await framed_write(bytes, toggle);
  }
  if (toggle) {
    // Dropped whatever happened: a line left raised would hold the bus.
    Expected<void, CoreError> dropped = set_rts_locked(false);
    if (written && !dropped) {
      stats_.count_error();
      co_return unexpected(std::move(dropped).error());
    }
  }
  if (written) stats_.count_tx(*written);
  co_return written;
}

asio::awaitable<Expected<std::size_t, CoreError>> SerialHandle::framed_write(
    std::span<const std::uint8_t> bytes, bool toggle) {
  if (toggle && settings_.rts_delay && !co_await pause(*settings_.rts_delay)) {
    co_return unexpected(cancelled_error("write"));
  }
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return unexpected(cancelled_error("write"));
  }
  Expected<std::size_t, CoreError> written = co_await write_chunk(bytes);
  if (!written || !toggle) co_return written;

  // The bytes are out from here on: a cancellation skips the waits but still reports them.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return written;
  const DrainResult drained = co_await drain_locked();
  if (drained.outcome == Drain::cancelled) co_return written;
  if (drained.outcome != Drain::drained) {
    stats_.count_error();
    co_return unexpected(drain_error(drained));
  }
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return written;
  if (settings_.rts_delay) co_await pause(*settings_.rts_delay);
  co_return written;
}

asio::awaitable<Expected<std::size_t, CoreError>> SerialHandle::write_chunk(
    std::span<const std::uint8_t> bytes) {
  for (;;) {
    const Expected<std::size_t, int> n = sys_->write(port_.native_handle(), bytes);
    if (n && *n > 0) co_return *n;
    if (n) {
      stats_.count_error();
      co_return unexpected(CoreError::connection_closed("serial write returned 0 bytes"));
    }
    if (n.error() == EINTR) continue;
    if (n.error() != EAGAIN && n.error() != EWOULDBLOCK) {
      stats_.count_error();
      co_return unexpected(CoreError::io(IoError::from_errno(n.error())));
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return unexpected(cancelled_error("write"));
    }
    const WaitResult wait = co_await wait_ready(WaitType::wait_write, nullptr);
    if (wait.outcome == Wait::cancelled) co_return unexpected(cancelled_error("write"));
    if (wait.outcome == Wait::failed) {
      stats_.count_error();
      co_return unexpected(CoreError::io(IoError::from_errno(wait.error.value())));
    }
  }
}

asio::awaitable<Expected<void, CoreError>> SerialHandle::set_rts(bool level) {
  Expected<runtime::MutexGuard, CoreError> guard = co_await take_lock("set RTS");
  if (!guard) co_return unexpected(std::move(guard).error());
  co_return set_rts_locked(level);
}

Expected<void, CoreError> SerialHandle::set_rts_locked(bool level) {
  NUVEX_DEBUG("nuvex_transport::serial", "setting RTS pin", log::flag("rts", level));
  if (const int e = sys_->set_modem_lines(port_.native_handle(), TIOCM_RTS, level); e != 0) {
    return unexpected(CoreError::serial_config(
        fmt::format("set RTS on {} failed: {}", port_name_, base::os_error_text(e))));
  }
  return {};
}

asio::awaitable<Expected<void, CoreError>> SerialHandle::drain() {
  Expected<runtime::MutexGuard, CoreError> guard = co_await take_lock("drain");
  if (!guard) co_return unexpected(std::move(guard).error());
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return unexpected(cancelled_error("drain"));
  }
  const DrainResult drained = co_await drain_locked();
  if (drained.outcome == Drain::drained) co_return Expected<void, CoreError>{};
  if (drained.outcome == Drain::cancelled) co_return unexpected(cancelled_error("drain"));
  stats_.count_error();
  co_return unexpected(drain_error(drained));
}

asio::awaitable<Expected<runtime::MutexGuard, CoreError>> SerialHandle::take_lock(
    const char* operation) {
  if (cancelled(co_await asio::this_coro::cancellation_state) || interrupted_) {
    co_return unexpected(cancelled_error(operation));
  }
  auto [lock_error, guard] = co_await lock_.async_lock(as_tuple(asio::use_awaitable));
  if (lock_error) co_return unexpected(cancelled_error(operation));
  if (closed_) co_return unexpected(closed_error());
  // Waiters queued behind an interrupted operation give up too, so close gets the lock soon.
  if (interrupted_) co_return unexpected(cancelled_error(operation));
  co_return std::move(guard);
}

void SerialHandle::interrupt() noexcept {
  if (interrupted_.exchange(true)) return;
  // Never read back: the eventfd stays readable, so a wait that starts later ends at once too.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_.native_handle(), &one, sizeof one);
}

asio::awaitable<Expected<void, CoreError>> SerialHandle::close() {
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return unexpected(cancelled_error("close"));
  }
  auto [lock_error, guard] = co_await lock_.async_lock(as_tuple(asio::use_awaitable));
  if (lock_error) co_return unexpected(cancelled_error("close"));
  if (closed_) co_return Expected<void, CoreError>{};

  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return unexpected(cancelled_error("close"));
  }
  const DrainResult drained = co_await drain_locked();
  switch (drained.outcome) {
    case Drain::drained: break;
    case Drain::cancelled: co_return unexpected(cancelled_error("close"));
    case Drain::failed:
      stats_.count_error();
      co_return unexpected(CoreError::io(IoError::custom(
          drained.error, fmt::format("flush on close: {}", base::os_error_text(drained.error)))));
    case Drain::timed_out: {
      // Output held back (flow control off, a stalled device) would keep close from ever
      // answering: drop it and go on.
      const int e = sys_->discard_output(port_.native_handle());
      NUVEX_WARN("nuvex_transport::serial",
                 fmt::format("serial output did not drain within {}; pending output discarded",
                             core::format_duration(drain_timeout_)),
                 log::text("port_name", port_name_),
                 log::err("error", e != 0 ? base::os_error_text(e) : std::string("none")));
      break;
    }
  }

  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return unexpected(cancelled_error("close"));
  }
  if (capture_) co_await capture::close_sinks(capture_);
  NUVEX_INFO("nuvex_transport::serial", "serial port closed", log::text("port_name", port_name_));
  closed_ = true;
  release_exclusive_use(port_.native_handle());
  asio::error_code ignored;
  port_.close(ignored);
  co_return Expected<void, CoreError>{};
}

asio::awaitable<SerialHandle::WaitResult> SerialHandle::wait_ready(
    WaitType type, const std::chrono::steady_clock::time_point* deadline) {
  if (interrupted_) co_return WaitResult{Wait::cancelled, {}};
  asio::steady_timer timer(port_.get_executor(),
                           deadline ? *deadline : std::chrono::steady_clock::time_point::max());
  // Every branch completes on this task's executor (its strand in the runtime), so the group
  // never runs a completion and a cancellation at once on two threads.
  const auto here = co_await asio::this_coro::executor;
  auto [order, ready_ec, wake_ec, timer_ec] =
      co_await make_parallel_group(
          asio::bind_executor(here, port_.async_wait(type, deferred)),
          asio::bind_executor(here, wake_.async_wait(WaitType::wait_read, deferred)),
          asio::bind_executor(here, timer.async_wait(deferred)))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)wake_ec;
  switch (order[0]) {
    case 0:
      if (!ready_ec) co_return WaitResult{Wait::ready, {}};
      if (ready_ec == asio::error::operation_aborted)
        co_return WaitResult{Wait::cancelled, ready_ec};
      co_return WaitResult{Wait::failed, ready_ec};
    case 1:  // interrupted, or the whole wait was cancelled
      co_return WaitResult{Wait::cancelled, {}};
    default:
      if (!timer_ec) co_return WaitResult{Wait::timed_out, {}};
      co_return WaitResult{Wait::cancelled, timer_ec};
  }
}

asio::awaitable<SerialHandle::DrainResult> SerialHandle::drain_locked() {
  // The blocking pool drains a duplicate of the descriptor: if the drain outlives its bound,
  // close can still release the port while the duplicate keeps the call's descriptor valid.
  const int duplicate = ::fcntl(port_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) co_return DrainResult{Drain::failed, errno};

  using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  auto done = std::make_shared<Done>(port_.get_executor(), 1);
  // The lambda owns the duplicate: dropped unrun (the pool stopping), it still closes it, and
  // the duplicate would otherwise keep the device's lock alive.
  asio::post(blocking_, [sys = sys_, copy = FdCloser(duplicate), done]() mutable {
    const int e = sys->drain(copy.get());
    copy.reset();
    done->try_send(asio::error_code{}, e);
  });

  asio::steady_timer timer(port_.get_executor(), drain_timeout_);
  const auto here = co_await asio::this_coro::executor;
  auto [order, receive_ec, drain_errno, timer_ec] =
      co_await make_parallel_group(asio::bind_executor(here, done->async_receive(deferred)),
                                   asio::bind_executor(here, timer.async_wait(deferred)))
          .async_wait(wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (receive_ec) co_return DrainResult{Drain::cancelled, 0};
    co_return DrainResult{drain_errno == 0 ? Drain::drained : Drain::failed, drain_errno};
  }
  if (!timer_ec) co_return DrainResult{Drain::timed_out, 0};
  co_return DrainResult{Drain::cancelled, 0};
}

asio::awaitable<bool> SerialHandle::pause(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(port_.get_executor(), delay);
  auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
  co_return !ec;
}

CoreError SerialHandle::closed_error() const {
  return CoreError::connection_closed(fmt::format("serial port {} closed", port_name_));
}

CoreError SerialHandle::cancelled_error(const char* operation) const {
  return CoreError::cancelled(fmt::format("serial {} on {}", operation, port_name_));
}

CoreError SerialHandle::drain_error(const DrainResult& result) const {
  if (result.outcome == Drain::timed_out) {
    return CoreError::io(
        IoError::custom(fmt::format("output of {} did not drain within {}", port_name_,
                                    core::format_duration(drain_timeout_))));
  }
  return CoreError::io(IoError::from_errno(result.error));
}

}  // namespace nuvex::transport
