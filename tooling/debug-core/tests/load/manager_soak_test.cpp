// Load: a TCP server channel with 500 clients each sending 1 MiB while one subscriber counts
// and checks every byte, and a second subscriber never reads (it must lag, and memory must stay
// bounded by the queue's capacity, not by the traffic).

#include <sys/resource.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <nuvex/test_support/assert_has_value.hpp>

#include "../test_support.hpp"

namespace nuvex::debug_core {
namespace {

constexpr std::size_t client_count = 500;
constexpr std::size_t bytes_per_client = std::size_t{1024} * 1024;
constexpr std::size_t piece = std::size_t{64} * 1024;
/// How far the senders may run ahead of the reading subscriber: well inside the received-data
/// ring's default 32 MiB, so that subscriber never lags however slowly this machine runs it.
constexpr std::size_t send_window = std::size_t{4} * 1024 * 1024;

/// The bytes the reading subscriber has counted, which the senders wait on.
class Counted {
 public:
  void set(std::size_t total) {
    {
      std::lock_guard lock(mutex_);
      total_ = total;
    }
    changed_.notify_all();
  }
  /// Waits until at least `wanted` bytes are counted; false when nothing moves for `patience`.
  bool reach(std::size_t wanted) {
    std::unique_lock lock(mutex_);
    std::size_t seen = total_;
    while (total_ < wanted) {
      if (!changed_.wait_for(lock, patience, [&] { return total_ != seen; })) return false;
      seen = total_;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t total_ = 0;
};

/// Peak resident memory of this process so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// Enough descriptors for both ends of every connection.
void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  ASSERT_GE(limit.rlim_max, wanted) << "the hard descriptor limit is too low for this test";
  limit.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

/// Writes each client's pattern through non-blocking sockets, all at once, from one thread, at
/// most `send_window` ahead of what `counted` says has been read.
void send_all(std::vector<Fd>& clients, Counted& counted) {
  std::size_t sent = 0;
  std::vector<std::size_t> done(clients.size(), 0);
  // Client i's pattern is this one read from offset i mod 251: one buffer serves them all.
  const std::vector<std::uint8_t> data = pattern(bytes_per_client + 251);
  for (const Fd& client : clients) ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
  std::size_t open = clients.size();
  std::vector<pollfd> polled;
  while (open > 0) {
    ASSERT_TRUE(counted.reach(sent > send_window ? sent - send_window : 0))
        << "the reading subscriber stopped at fewer than " << sent - send_window << " bytes";
    polled.clear();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (done[i] < bytes_per_client) polled.push_back({clients[i].get(), POLLOUT, 0});
    }
    ASSERT_GT(::poll(polled.data(), polled.size(),
                     static_cast<int>(std::chrono::milliseconds(patience).count())),
              0)
        << "no client could write";
    std::size_t p = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (done[i] >= bytes_per_client) continue;
      if (polled[p++].revents == 0) continue;
      const std::size_t size = std::min(piece, bytes_per_client - done[i]);
      const ssize_t n =
          ::send(clients[i].get(), data.data() + i % 251 + done[i], size, MSG_NOSIGNAL);
      if (n > 0) {
        done[i] += static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
      }
      if (done[i] >= bytes_per_client) --open;
    }
  }
}

class Soak : public ManagerFixture {};

TEST_F(Soak, FiveHundredClientsOfOneMebibyteArriveExactlyOnceWithAStalledSubscriberLagging) {
  raise_descriptor_limit(4 * client_count + 256);
  auto stalled = manager_->subscribe_rx();  // subscribed, never read
  open_ok(1, ChannelKind::TcpServer, "tcp://127.0.0.1:0");
  const auto port = local_port(1);
  std::vector<Fd> clients;
  std::map<std::string, std::size_t> index_of;  // peer address to client index
  for (std::size_t i = 0; i < client_count; ++i) {
    clients.push_back(tcp_connect(port));
    index_of[local_text(clients.back().get())] = i;
  }
  for (std::size_t i = 0; i < client_count; ++i) {
    const auto joined = peers_.next();
    ASSERT_HAS_VALUE(joined);
    ASSERT_EQ(joined->action, PeerAction::Joined);
  }

  const double rss_before = peak_rss_mib();
  const auto started = std::chrono::steady_clock::now();
  Counted counted;
  std::jthread sender([&] { send_all(clients, counted); });
  // Each frame must continue its client's pattern exactly where the last one stopped.
  const std::vector<std::uint8_t> reference = pattern(bytes_per_client + 251);
  std::vector<std::size_t> received(client_count, 0);
  std::size_t total = 0;
  std::size_t batches = 0;
  bool in_order = true;
  while (total < client_count * bytes_per_client) {
    const auto batch = rx_.next();
    ASSERT_HAS_VALUE(batch) << "stopped at " << total << " bytes";
    ++batches;
    for (const RxFrame& frame : batch->frames) {
      ASSERT_HAS_VALUE(frame.peer);
      const std::size_t client = index_of.at(*frame.peer);
      const std::uint8_t* expected = reference.data() + (received[client] + client) % 251;
      in_order = in_order && received[client] + frame.bytes.size() <= bytes_per_client &&
                 std::memcmp(frame.bytes.data(), expected, frame.bytes.size()) == 0;
      received[client] += frame.bytes.size();
      total += frame.bytes.size();
    }
    counted.set(total);
  }
  sender.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(in_order);
  for (std::size_t i = 0; i < client_count; ++i) EXPECT_EQ(received[i], bytes_per_client) << i;

  // Nothing more comes: the clients are done, so only their left events may follow.
  clients.clear();
  for (std::size_t i = 0; i < client_count; ++i) ASSERT_TRUE(peers_.next());
  EXPECT_TRUE(rx_.drain().empty());

  // The stalled subscriber lost the oldest batches and is told how many.
  auto first = stalled.try_recv();
  ASSERT_FALSE(first);
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first.error()));
  const std::uint64_t lost = std::get<runtime::Lagged>(first.error()).skipped;
  // What the ring still holds follows: at most 4096 batches and at most the default 32 MiB of them.
  std::size_t held = 0;
  std::size_t held_bytes = 0;
  while (auto next = stalled.try_recv()) {
    ++held;
    for (const RxFrame& frame : (*next)->frames) held_bytes += frame.bytes.size();
  }
  EXPECT_EQ(lost + held, batches);
  EXPECT_GT(held, 0U);
  EXPECT_LE(held, 4096U);
  EXPECT_LE(held_bytes, default_rx_ring_bytes);

  const double rss_after = peak_rss_mib();
  std::printf(
      "[ soak ] %zu MiB from %zu clients in %.2f s (%.0f MB/s), %zu batches; stalled "
      "subscriber lagged by %llu; peak RSS %.0f MiB (%.0f MiB before the traffic)\n",
      client_count * bytes_per_client >> 20, client_count, seconds,
      static_cast<double>(total) / seconds / 1e6, batches, static_cast<unsigned long long>(lost),
      rss_after, rss_before);
#if !defined(NUVEX_SANITIZED)
  // Bounded by what the queue may hold (4096 batches of at most 72 KiB), not by the 500 MiB sent.
  EXPECT_LT(rss_after - rss_before, 4096.0 * 72 / 1024 + 128);
#endif
}

}  // namespace
}  // namespace nuvex::debug_core
