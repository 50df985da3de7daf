#pragma once
// Plain loopback sockets for the far ends of a channel, as descriptors. Every socket is
// close-on-exec; a call that cannot do its job throws, which fails the test that wanted it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nuvex/test_support/fd.hpp>
#include <nuvex/test_support/waits.hpp>

namespace nuvex::test_support {

/// The port a socket is bound to.
std::uint16_t port_of(int fd);

/// "127.0.0.1:<port>" of a socket's local address.
std::string local_text(int fd);

/// A listening TCP socket on 127.0.0.1 with a free port; accepted sockets inherit
/// `receive_buffer` when it is above 0.
Fd tcp_listener(int backlog = 16, int receive_buffer = 0);

/// Accepts one connection, waiting at most `patience`.
Fd tcp_accept(int listener);

/// A TCP socket bound to 127.0.0.1 with a free port that never listens: while it lives nothing
/// else can take the port, so a connection to it is refused.
Fd tcp_bound();

/// A blocking TCP connection to 127.0.0.1:`port`; a `receive_buffer` above 0 sets its receive
/// buffer first (a small one makes a peer writing to it stall quickly).
Fd tcp_connect(std::uint16_t port, int receive_buffer = 0);

/// The same, or none when the connection is refused.
std::optional<Fd> try_tcp_connect(std::uint16_t port, int receive_buffer = 0);

/// A UDP socket bound to 127.0.0.1 with a free port.
Fd udp_socket();

/// Sends one datagram to 127.0.0.1:`port`.
void udp_send(int fd, std::uint16_t port, const std::vector<std::uint8_t>& bytes);

/// The int value of a socket option.
int int_option(int fd, int level, int name);

/// Waits until `fd` is readable; false after `limit`.
bool readable(int fd, std::chrono::milliseconds limit = patience);

/// One read of up to 65536 bytes once readable (sockets and pty masters alike); none after
/// `limit`, and no bytes at the end of the stream.
std::optional<std::vector<std::uint8_t>> read_some(int fd,
                                                   std::chrono::milliseconds limit = patience);

/// Exactly `count` bytes (fewer at the end of the stream or after `patience`).
std::vector<std::uint8_t> read_exactly(int fd, std::size_t count);

/// True when the peer closed its sending side (the next reads give the end of the stream).
bool sees_end_of_stream(int fd);

/// Writes all of `bytes` (blocking) to a socket or any other descriptor.
void write_all(int fd, const std::vector<std::uint8_t>& bytes);

}  // namespace nuvex::test_support
