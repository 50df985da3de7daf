#pragma once
// Test helpers for the TCP transport: an event loop with worker threads and a blocking pool,
// running coroutines to completion, and a connected pair made by the transport itself. Plain
// loopback sockets for the other side come from nuvex/test_support/sockets.hpp.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <nuvex/core/endpoint.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/test_support/run.hpp>
#include <nuvex/test_support/sockets.hpp>
#include <nuvex/test_support/waits.hpp>
#include <nuvex/transport/stream.hpp>
#include <string>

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

/// A connected pair through the transport: a client from connect and its accepted server side.
struct ConnectedPair {
  TcpServerListener listener;
  TcpConnection client;
  AcceptedClient server;
};
/// Connects a transport client to a transport listener on 127.0.0.1 with `query` on both sides.
ConnectedPair connected_pair(Loop& loop, const std::string& query = "");

}  // namespace nuvex::transport
