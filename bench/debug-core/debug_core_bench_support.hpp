#pragma once
// Shared by the channel engine benchmarks: the shared test tools (running a manager operation
// from main(), plain loopback sockets) and the few sockets only the benchmarks want.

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
#include <nuvex/test_support/fd.hpp>
#include <nuvex/test_support/loopback_peers.hpp>
#include <nuvex/test_support/run.hpp>
#include <nuvex/test_support/sockets.hpp>

namespace nuvex::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

using test_support::Fd;
using test_support::loopback_address;
using test_support::port_of;
using test_support::run;
using test_support::tcp_accept;
using test_support::tcp_connect;
using test_support::tcp_listener;
using test_support::try_tcp_connect;

/// A UDP socket connected to 127.0.0.1:port, so that send() reaches it.
inline Fd udp_connected(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die("udp connect");
  return fd;
}

/// A port that was free a moment ago (for a program that must bind it itself).
inline std::uint16_t free_port(bool udp) {
  Fd fd(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  return port_of(fd.get());
}

}  // namespace nuvex::bench
