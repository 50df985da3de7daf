#pragma once
// Plain loopback sockets standing in for the peers of a channel.

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace nuvex::test_support {

/// The IPv4 address 127.0.0.1:`port`.
sockaddr_in loopback_address(std::uint16_t port);

/// A UDP socket on 127.0.0.1 whose receives give up after the shared patience.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  std::uint16_t port() const { return port_; }
  /// Sends `bytes` to 127.0.0.1:`to`.
  void send_to(std::uint16_t to, const std::vector<std::uint8_t>& bytes);
  /// The next datagram (empty after the time-out).
  std::vector<std::uint8_t> receive();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// A TCP client connected to 127.0.0.1:`port`.
class TcpPeer {
 public:
  explicit TcpPeer(std::uint16_t port);
  ~TcpPeer();
  void send(const std::vector<std::uint8_t>& bytes);
  /// Exactly `count` bytes, or fewer when the stream ends or the time-out passes.
  std::vector<std::uint8_t> receive(std::size_t count);
  /// The local port (the server sees it in the peer address).
  std::uint16_t local_port() const;

 private:
  int fd_ = -1;
};

/// The port of an address text such as "127.0.0.1:5000".
std::uint16_t port_of(const std::string& address);

}  // namespace nuvex::test_support
