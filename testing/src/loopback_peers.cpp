/*
 * Loopback peers for tests: UdpPeer binds an ephemeral loopback UDP port, and TcpPeer connects to
 * a given loopback TCP port. Both set patience as the receive timeout on their socket, so a
 * receive that gets nothing ends with an empty or short result instead of hanging the test. Sends
 * ignore failures; callers check what arrives.
 */
#include <nuvex/test_support/loopback_peers.hpp>
#include <nuvex/test_support/waits.hpp>

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvex::test_support {
namespace {

// SO_RCVTIMEO makes patience, in whole seconds, the bound on each blocking recv.
void set_timeout(int fd) {
  timeval tv{patience.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads the port the kernel chose for a socket bound to port 0, in host byte order.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

UdpPeer::UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in addr = loopback_address(0);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind");
  set_timeout(fd_);
  port_ = bound_port(fd_);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

void UdpPeer::send_to(std::uint16_t to, const std::vector<std::uint8_t>& bytes) {
  const sockaddr_in addr = loopback_address(to);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
           sizeof addr);
}

// Takes one datagram of up to 64 KiB; a timeout or an error gives an empty vector, so an empty
// datagram and no datagram look the same.
std::vector<std::uint8_t> UdpPeer::receive() {
  std::vector<std::uint8_t> buffer(65536);
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

TcpPeer::TcpPeer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  set_timeout(fd_);
}

TcpPeer::~TcpPeer() { ::close(fd_); }

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
void TcpPeer::send(const std::vector<std::uint8_t>& bytes) {
  ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Loops until count bytes arrive; a closed stream, an error or a timeout returns the shorter
// prefix collected so far. The timeout applies to each recv, so the whole call can take longer
// than patience.
std::vector<std::uint8_t> TcpPeer::receive(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd_, out.data() + got, count - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::uint16_t TcpPeer::local_port() const { return bound_port(fd_); }

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

}  // namespace nuvex::test_support
