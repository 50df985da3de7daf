#pragma once
// What the manager's tests share: a runtime with a manager, readers of its five queues that wait
// by condition, and plain loopback sockets and ptys for the far ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio.hpp>

#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/test_support/loopback_peers.hpp>
#include <nuvex/test_support/pty.hpp>
#include <nuvex/test_support/waits.hpp>

namespace nuvex::debug_core {

/// Peer events compare field by field (for exact sequences).
inline bool operator==(const PeerEvent& a, const PeerEvent& b) {
  return a.channel_id == b.channel_id && a.client_id == b.client_id && a.addr == b.addr &&
         a.action == b.action;
}
/// Readable peer events in failure messages.
inline void PrintTo(const PeerEvent& event, std::ostream* out) {
  *out << "{" << event.channel_id << ", " << event.client_id << ", " << event.addr << ", "
       << peer_action_text(event.action) << "}";
}
/// Readable states in failure messages.
inline void PrintTo(const ChannelState& state, std::ostream* out) {
  *out << channel_state_text(state.kind) << (state.message.empty() ? "" : ": ") << state.message;
}

}  // namespace nuvex::debug_core

namespace nuvex::debug_core::testing {

using namespace std::chrono_literals;
using core::ChannelKind;

using test_support::patience;

/// Takes records of one queue from the test thread, waiting by condition.
template <class T>
class QueueReader {
 public:
  explicit QueueReader(runtime::BroadcastReceiver<T> receiver) : receiver_(std::move(receiver)) {}

  /// The next record, or none when nothing came within `limit` (lag is a test failure).
  std::optional<T> next(std::chrono::milliseconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto taken = receiver_.try_recv();
      if (taken) return **taken;
      if (std::holds_alternative<runtime::Lagged>(taken.error())) {
        ADD_FAILURE() << "queue reader lagged";
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
  /// The next `count` records (fewer only when one did not come within the patience), then
  /// any more available right now: records that may follow an answer, as a send to all
  /// clients publishes one per client as each client is written.
  std::vector<T> take(std::size_t count) {
    std::vector<T> records;
    while (records.size() < count) {
      auto record = next();
      if (!record) break;
      records.push_back(std::move(*record));
    }
    for (T& more : drain()) records.push_back(std::move(more));
    return records;
  }
  /// Every record available right now.
  std::vector<T> drain() {
    std::vector<T> records;
    while (auto record = next(0ms)) records.push_back(std::move(*record));
    return records;
  }

 private:
  runtime::BroadcastReceiver<T> receiver_;
};

/// A runtime, a manager and one reader on each of its queues (subscribed before anything runs).
class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture()
      : manager_(ChannelManager::create(runtime_, EventQueues::create())),
        rx_(manager_->subscribe_rx()),
        tx_(manager_->subscribe_tx()),
        states_(manager_->subscribe_state()),
        peers_(manager_->subscribe_peer()) {}

  /// Runs `operation` on the runtime and waits for its result (failing the test on a hang).
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = start(std::move(operation));
    return finish(future);
  }

  /// Starts `operation` on a strand of its own, as the backend runs each command; finish()
  /// waits for it.
  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> operation) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return asio::co_spawn(asio::make_strand(runtime_.executor()), wrapped(std::move(operation)),
                          asio::use_future);
  }
  /// Waits for a started operation; a hang fails the test (and aborts it, as nothing can go on).
  template <class T>
  static T finish(std::future<std::optional<T>>& future, std::chrono::seconds limit = patience) {
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error(fmt::format("operation did not answer within {} s", limit.count()));
    }
    return *future.get();
  }

  /// The local port of channel `id` (a server's or a UDP channel's), 0 when it has none.
  std::uint16_t local_port(ChannelId id) {
    const auto addr = run(manager_->local_addr(id));
    return addr ? nuvex::test_support::port_of(*addr) : 0;
  }
  /// Opens a channel, expecting success.
  void open_ok(ChannelId id, ChannelKind kind, const std::string& uri) {
    const ManagerResult opened = run(manager_->open(id, kind, uri));
    ASSERT_TRUE(opened) << uri << ": " << opened.error().to_string();
  }
  /// The display text of an operation's error ("ok" on success).
  static std::string text_of(const ManagerResult& result) {
    return result ? std::string("ok") : result.error().to_string();
  }
  /// Sends, answering the error text or "ok".
  std::string send(ChannelId id, std::vector<std::uint8_t> bytes,
                   std::optional<std::string> target = std::nullopt) {
    return text_of(run(manager_->send(id, std::move(bytes), std::move(target))));
  }

  /// The next state event, expected to be of `id`.
  std::optional<ChannelState> next_state(ChannelId id) {
    auto event = states_.next();
    if (!event) return std::nullopt;
    EXPECT_EQ(event->channel_id, id);
    return event->state;
  }
  /// Receives rx batches of `id` until `count` bytes have come; answers them concatenated.
  std::vector<std::uint8_t> received_bytes(ChannelId id, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
      auto batch = rx_.next();
      if (!batch) break;
      EXPECT_EQ(batch->channel_id, id);
      for (const RxFrame& frame : batch->frames) {
        bytes.insert(bytes.end(), frame.bytes.begin(), frame.bytes.end());
      }
    }
    return bytes;
  }

  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<ChannelManager> manager_;
  QueueReader<RxBatchEvent> rx_;
  QueueReader<TxEvent> tx_;
  QueueReader<StateEvent> states_;
  QueueReader<PeerEvent> peers_;
};

// ---- plain sockets for the far ends ----

/// A file descriptor closed at the end of its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// The port a socket is bound to.
inline std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

/// "127.0.0.1:<port>" of a socket's local address.
inline std::string local_text(int fd) { return fmt::format("127.0.0.1:{}", port_of(fd)); }

/// A listening TCP socket on 127.0.0.1 port 0; accepted sockets inherit `receive_buffer`.
inline Fd tcp_listener(int backlog = 16, int receive_buffer = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

/// Accepts one connection (blocking, bounded by `patience`).
inline Fd tcp_accept(int listener) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) {
    ADD_FAILURE() << "nothing to accept";
    return Fd();
  }
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

/// A TCP connection to 127.0.0.1:port (blocking).
inline Fd tcp_connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

/// A TCP socket whose receive buffer is tiny, so that a peer writing to it stalls quickly.
inline Fd tcp_connect_small_window(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int size = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

/// A UDP socket bound to 127.0.0.1 port 0.
inline Fd udp_socket() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

/// Sends one datagram to 127.0.0.1:port.
inline void udp_send(int fd, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
            static_cast<ssize_t>(bytes.size()));
}

/// Waits until `fd` is readable; false after `limit`.
inline bool readable(int fd, std::chrono::milliseconds limit = patience) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

/// One read of up to 65536 bytes once readable; none on time-out. End of stream gives {}.
inline std::optional<std::vector<std::uint8_t>> read_some(
    int fd, std::chrono::milliseconds limit = patience) {
  if (!readable(fd, limit)) return std::nullopt;
  std::vector<std::uint8_t> bytes(65536);
  const ssize_t n = ::read(fd, bytes.data(), bytes.size());  // sockets and pty masters alike
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

/// Reads exactly `count` bytes (fewer at end of stream or after `patience`).
inline std::vector<std::uint8_t> read_exactly(int fd, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < count) {
    auto chunk = read_some(fd);
    if (!chunk || chunk->empty()) break;
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  return bytes;
}

/// True when the peer closed its sending side (the next read gives end of stream).
inline bool sees_end_of_stream(int fd) {
  for (;;) {
    auto chunk = read_some(fd);
    if (!chunk) return false;
    if (chunk->empty()) return true;
  }
}

/// Writes all of `bytes` (blocking).
inline void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "write failed";
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

/// A pty pair with a raw line: the channel opens `path` (the slave), the test talks through
/// `master`.
struct Pty : test_support::PtyPair {
  Pty() : PtyPair(test_support::PtyMode::raw) {}
};

/// Bytes 0, 1, 2, ... of length `count` (mod 251, so shifts show).
inline std::vector<std::uint8_t> pattern(std::size_t count, std::size_t offset = 0) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((i + offset) % 251);
  return bytes;
}

}  // namespace nuvex::debug_core::testing
