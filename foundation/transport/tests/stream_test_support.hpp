#pragma once
// Test helpers for the TCP transport: an event loop with worker threads and a blocking pool,
// running coroutines to completion, and raw loopback sockets to play the other side.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nuvex/core/endpoint.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/test_support/run.hpp>
#include <nuvex/test_support/waits.hpp>
#include <nuvex/transport/stream.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuvex::transport {

/// The runtime with two workers and one blocking thread, for the test's lifetime.
class Loop {
 public:
  Loop() : runtime_(2, 1) {}

  /// The runtime's executor.
  asio::any_io_executor executor() { return runtime_.executor(); }
  /// The blocking pool's executor.
  asio::any_io_executor blocking() { return runtime_.blocking_executor(); }

  /// Starts `task` on a strand of its own; the future gives its result.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return test_support::start(runtime_.executor(), std::move(task));
  }

  /// Runs `task` on a strand of its own to its end and returns its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run(runtime_.executor(), std::move(task));
  }

 private:
  runtime::Runtime runtime_;
};

/// Waits for `future`; only a hang fails.
template <class T>
bool finishes_within(std::future<T>& future) {
  return test_support::ready_within(future);
}

/// Parses an endpoint URI that the test knows to be valid.
core::Endpoint endpoint(const std::string& uri);

/// A blocking, close-on-exec raw TCP socket connected to 127.0.0.1:port.
int raw_connect(std::uint16_t port);

/// A raw listening socket on 127.0.0.1 with the given backlog; the port it got.
struct RawListener {
  int fd = -1;
  std::uint16_t port = 0;
};
RawListener raw_listen(int backlog);

/// A port on 127.0.0.1 that nobody listens on, kept reserved by a bound socket.
struct ClosedPort {
  int fd = -1;
  std::uint16_t port = 0;
};
ClosedPort closed_port();

/// The int value of a socket option.
int int_option(int fd, int level, int name);

/// The local port of a socket.
std::uint16_t local_port(int fd);

/// Sends all of `bytes` on a blocking raw socket.
void raw_send_all(int fd, const std::string& bytes);

/// Reads exactly `size` bytes from a blocking raw socket (fewer at end of stream).
std::string raw_read(int fd, std::size_t size);

/// A connected pair through the transport: a client from connect and its accepted server side.
struct ConnectedPair {
  TcpServerListener listener;
  TcpConnection client;
  AcceptedClient server;
};
/// Connects a transport client to a transport listener on 127.0.0.1 with `query` on both sides.
ConnectedPair connected_pair(Loop& loop, const std::string& query = "");

}  // namespace nuvex::transport
