#pragma once
// Shared by the send benchmarks: a manager on a runtime, a loopback TCP sink that timestamps
// what it reads, and running a manager operation to its end from main().

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/runtime.hpp>
#include "debug_core_bench_support.hpp"

namespace nuvex::bench {

/// A loopback TCP listener on a free port; it accepts one connection at a time and reads it
/// on a thread of its own, calling `on_read(bytes read, when)` after every read.
class TcpSink {
 public:
  using OnRead = std::function<void(std::size_t, Clock::time_point)>;

  explicit TcpSink(OnRead on_read) : on_read_(std::move(on_read)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      die("sink listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpSink() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  std::uint16_t port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    std::vector<char> buffer(std::size_t{1024} * 1024);
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      for (;;) {
        const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        on_read_(static_cast<std::size_t>(got), Clock::now());
      }
      ::close(connection);
    }
  }

  OnRead on_read_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nuvex::bench
