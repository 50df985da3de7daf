#include <nuvex/test_support/sockets.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nuvex/test_support/loopback_peers.hpp>

namespace nuvex::test_support {
namespace {

// Must be called right after the failing call, before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

Fd new_socket(int type) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail("socket");
  return fd;
}

// A size of 0 or below keeps the system default.
void set_receive_buffer(int fd, int size) {
  if (size > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    fail("SO_RCVBUF");
  }
}

void bind_loopback(int fd) {
  const sockaddr_in address = loopback_address(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
}

}  // namespace

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  return ntohs(address.sin_port);
}

std::string local_text(int fd) { return "127.0.0.1:" + std::to_string(port_of(fd)); }

// The receive buffer is set before listen, so accepted connections start with it.
Fd tcp_listener(int backlog, int receive_buffer) {
  Fd fd = new_socket(SOCK_STREAM);
  set_receive_buffer(fd.get(), receive_buffer);
  bind_loopback(fd.get());
  if (::listen(fd.get(), backlog) != 0) fail("listen");
  return fd;
}

// A socket that is bound but neither listening nor connected: it holds a loopback port that
// nothing accepts on.
Fd tcp_bound() {
  Fd fd = new_socket(SOCK_STREAM);
  bind_loopback(fd.get());
  return fd;
}

// Polls first, so a missing connection throws instead of leaving accept blocked.
Fd tcp_accept(int listener) {
  if (!readable(listener)) throw std::runtime_error("nothing to accept");
  Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.get() < 0) fail("accept");
  return fd;
}

// Only ECONNREFUSED, meaning nothing listens on the port, answers nullopt; every other failure
// throws.
std::optional<Fd> try_tcp_connect(std::uint16_t port, int receive_buffer) {
  Fd fd = new_socket(SOCK_STREAM);
  set_receive_buffer(fd.get(), receive_buffer);
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) return std::nullopt;
    fail("connect");
  }
  return fd;
}

Fd tcp_connect(std::uint16_t port, int receive_buffer) {
  std::optional<Fd> fd = try_tcp_connect(port, receive_buffer);
  if (!fd) fail("connect");
  return std::move(*fd);
}

Fd udp_socket() {
  Fd fd = new_socket(SOCK_DGRAM);
  bind_loopback(fd.get());
  return fd;
}

// A short send fails just as an error does.
void udp_send(int fd, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
  const sockaddr_in address = loopback_address(port);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != static_cast<ssize_t>(bytes.size())) {
    fail("sendto");
  }
}

// Reads one integer socket option and throws instead of returning the -1 it starts with.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) fail("getsockopt");
  return value;
}

// poll reports a hangup or an error as ready even though only POLLIN was asked for, so a closed
// peer answers true and the next read sees the end.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

// nullopt means nothing arrived within limit; an empty vector means end of stream or a read error.
std::optional<std::vector<std::uint8_t>> read_some(int fd, std::chrono::milliseconds limit) {
  if (!readable(fd, limit)) return std::nullopt;
  std::vector<std::uint8_t> bytes(65536);
  const ssize_t n = ::read(fd, bytes.data(), bytes.size());
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// Stops early on a timeout or at end of stream, so the result can be shorter than count. Each
// chunk is taken whole, so the result can also be longer.
std::vector<std::uint8_t> read_exactly(int fd, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < count) {
    auto chunk = read_some(fd);
    if (!chunk || chunk->empty()) break;
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  return bytes;
}

// Discards any data still arriving; it answers true at end of stream and false when a wait times
// out first.
bool sees_end_of_stream(int fd) {
  for (;;) {
    auto chunk = read_some(fd);
    if (!chunk) return false;
    if (chunk->empty()) return true;
  }
}

// send with MSG_NOSIGNAL avoids SIGPIPE on sockets; a pipe or other non-socket falls back to
// write. EINTR retries; any other failure or a zero-byte write throws.
void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace nuvex::test_support
