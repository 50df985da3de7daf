#include "stream_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nuvex/test_support/loopback_peers.hpp>

namespace nuvex::transport {

core::Endpoint endpoint(const std::string& uri) {
  auto parsed = core::parse_endpoint(uri);
  if (!parsed) {
    ADD_FAILURE() << "bad test URI " << uri << ": " << parsed.error().to_string();
    std::abort();
  }
  return *parsed;
}

namespace {

int raw_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    std::abort();
  }
  return fd;
}

}  // namespace

int raw_connect(std::uint16_t port) {
  const int fd = raw_socket();
  sockaddr_in address = nuvex::test_support::loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return fd;
}

RawListener raw_listen(int backlog) {
  const int fd = raw_socket();
  sockaddr_in address = nuvex::test_support::loopback_address(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "bind/listen: " << std::strerror(errno);
  }
  return RawListener{fd, local_port(fd)};
}

ClosedPort closed_port() {
  const int fd = raw_socket();
  sockaddr_in address = nuvex::test_support::loopback_address(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind: " << std::strerror(errno);
  }
  return ClosedPort{fd, local_port(fd)};
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) {
    ADD_FAILURE() << "getsockopt: " << std::strerror(errno);
  }
  return value;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void raw_send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

std::string raw_read(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

ConnectedPair connected_pair(Loop& loop, const std::string& query) {
  auto listener = listen(endpoint("tcp://127.0.0.1:0" + query), loop.executor());
  if (!listener) {
    ADD_FAILURE() << listener.error().to_string();
    std::abort();
  }
  const std::uint16_t port = listener->local_endpoint().port();
  auto accepted = loop.start(listener->accept());
  auto client = loop.run(connect(endpoint(fmt::format("tcp://127.0.0.1:{}{}", port, query)),
                                 loop.executor(), loop.blocking()));
  if (!client) {
    ADD_FAILURE() << client.error().to_string();
    std::abort();
  }
  if (!finishes_within(accepted)) std::abort();
  auto server = accepted.get();
  if (!server) {
    ADD_FAILURE() << server.error().to_string();
    std::abort();
  }
  return ConnectedPair{std::move(*listener), std::move(*client), std::move(*server)};
}

}  // namespace nuvex::transport
