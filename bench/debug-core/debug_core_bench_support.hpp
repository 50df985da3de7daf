#pragma once
// Shared by the receive-path and write-path benchmarks: running a manager operation from main(),
// and plain loopback sockets for the far ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio.hpp>

#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/runtime.hpp>

namespace nuvex::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

/// Runs `task` on the runtime and waits for its result.
template <class T>
T run(runtime::Runtime& runtime, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      asio::make_strand(runtime.executor()),
      [promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          promise->set_value();
        } else {
          promise->set_value(co_await std::move(task));
        }
      },
      asio::detached);
  return future.get();
}

/// A descriptor closed at the end of its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

/// A listening TCP socket on 127.0.0.1 with a free port.
inline Fd tcp_listen() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  if (fd.get() < 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 512) != 0) {
    die("listen");
  }
  return fd;
}

/// Accepts one connection (blocking).
inline Fd accept_one(int listener) {
  Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.get() < 0) die("accept");
  return fd;
}

/// A TCP connection to 127.0.0.1:port, or none when refused.
inline std::optional<Fd> try_tcp_connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  return fd;
}

/// A TCP connection to 127.0.0.1:port.
inline Fd tcp_connect(std::uint16_t port) {
  auto fd = try_tcp_connect(port);
  if (!fd) die("connect");
  return std::move(*fd);
}

/// A UDP socket connected to 127.0.0.1:port, so that send() reaches it.
inline Fd udp_connected(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die("udp connect");
  return fd;
}

/// A port that was free a moment ago (for a program that must bind it itself).
inline std::uint16_t free_port(bool udp) {
  Fd fd(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  return port_of(fd.get());
}

}  // namespace nuvex::bench
