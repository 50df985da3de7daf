#pragma once
// What the manager's tests share: a runtime with a manager and readers of its five queues that
// wait by condition; the far ends are the shared loopback sockets and ptys.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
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
#include <nuvex/test_support/run.hpp>
#include <nuvex/test_support/sockets.hpp>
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

using namespace std::chrono_literals;
using core::ChannelKind;

using test_support::finish;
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

  /// Runs `operation` on a strand of its own, as the backend runs each command, to its end.
  template <class T>
  T run(asio::awaitable<T> operation) {
    return test_support::run(runtime_.executor(), std::move(operation));
  }
  /// Starts `operation` on a strand of its own; finish() waits for it.
  template <class T>
  std::future<T> start(asio::awaitable<T> operation) {
    return test_support::start(runtime_.executor(), std::move(operation));
  }
  /// The local port of channel `id` (a server's or a UDP channel's), 0 when it has none.
  std::uint16_t local_port(ChannelId id) {
    const auto addr = run(manager_->local_addr(id));
    return addr ? test_support::port_of(*addr) : 0;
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

// ---- the far ends ----

using test_support::Fd;
using test_support::local_text;
using test_support::port_of;
using test_support::read_exactly;
using test_support::read_some;
using test_support::readable;
using test_support::sees_end_of_stream;
using test_support::tcp_accept;
using test_support::tcp_connect;
using test_support::tcp_listener;
using test_support::udp_send;
using test_support::udp_socket;
using test_support::write_all;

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

}  // namespace nuvex::debug_core
