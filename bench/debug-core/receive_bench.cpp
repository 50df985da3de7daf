// Receive path of the channel manager: bytes from loopback senders to a subscriber of rx_events,
// for a TCP client channel, a TCP server with 1, 16 and 256 clients, and UDP with 64 B and
// 8 KiB datagrams. Prints MB/s, frames per batch and the latency from a write to the publish of
// the batch holding it, and the same bytes moved by socat (socket to a pipe, 8 KiB blocks) for
// the ratio. Never fails on a figure.
//
//   nuvex_bench_receive [MiB per TCP run, default 512] [runs, default 3] [scenario name part]

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "debug_core_bench_support.hpp"

// Declared here so that posix_spawnp below can hand socat the environment of this process,
// including the PATH it is looked up in.
extern char** environ;

namespace nuvex::bench {
namespace {

/// One write of the senders: where it ends in the whole stream, and when it was made.
struct Mark {
  // Running total of bytes sent over all sockets once this write returned; a batch whose running
  // byte count reaches this value holds the write's last byte.
  std::size_t end = 0;
  // Taken right after send() returned, under the marks lock.
  Clock::time_point at;
};

/// What the subscriber saw.
struct Outcome {
  // Measured from the start to the last batch or read that arrived, so the idle wait that ends a
  // lossy run is not counted.
  double seconds = 0;
  std::size_t bytes = 0;
  std::size_t frames = 0;
  std::size_t batches = 0;
  // Stays empty when no marks are passed in, and percentile() then reports 0.
  std::vector<double> latencies_ms;  // one per write of a single-stream run
};

/// Writes `per_socket` bytes to each socket through one poll loop, in `block` sized writes (a
/// datagram each for UDP); for a single socket it records a mark per write.
void send_blocks(const std::vector<int>& sockets, std::size_t per_socket, std::size_t block,
                 std::vector<Mark>* marks, std::mutex* marks_lock) {
  std::vector<std::size_t> done(sockets.size(), 0);
  const std::vector<std::uint8_t> data(block, 0x5A);
  std::size_t total = 0;
  // Number of sockets still short of per_socket; the loop ends when it reaches zero.
  std::size_t open = sockets.size();
  std::vector<pollfd> polled(sockets.size());
  while (open > 0) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      // Only unfinished sockets are polled, packed to the front. The second loop skips the same
      // sockets in the same order, so p walks polled in step with i.
      if (done[i] < per_socket) polled[count++] = {sockets[i], POLLOUT, 0};
    }
    // Dies if no socket becomes writable within 10 s, or if poll() fails.
    if (::poll(polled.data(), count, 10'000) <= 0) die("sender stalled");
    std::size_t p = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (done[i] >= per_socket) continue;
      // p is advanced before revents is checked so that it stays in step even for sockets that are
      // not ready.
      if (polled[p++].revents == 0) continue;
      // The last write may be short: with per_socket 100 and block 64, the writes are 64 and then
      // 36.
      const std::size_t size = std::min(block, per_socket - done[i]);
      const ssize_t n = ::send(sockets[i], data.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
      // A full buffer is not an error; the same socket is tried again after the next poll.
      if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) continue;
      if (n <= 0) die("send");
      done[i] += static_cast<std::size_t>(n);
      total += static_cast<std::size_t>(n);
      if (marks) {
        const std::lock_guard lock(*marks_lock);
        // Marks are only passed for a single socket, so total is that socket's own stream
        // position. The lock is needed because count_batches reads marks from another thread.
        marks->push_back({total, Clock::now()});
      }
      if (done[i] >= per_socket) --open;
    }
  }
}

/// Counts what reaches rx_events until `expected` bytes came, or nothing came for `idle`.
Outcome count_batches(runtime::BroadcastReceiver<debug_core::RxBatchEvent>& receiver,
                      std::size_t expected, Clock::time_point started,
                      std::chrono::milliseconds idle, std::vector<Mark>* marks,
                      std::mutex* marks_lock) {
  Outcome outcome;
  std::size_t next_mark = 0;
  auto last = Clock::now();
  // With UDP, lost datagrams can keep the count below expected, and the loop then ends through the
  // idle check instead.
  while (outcome.bytes < expected) {
    auto taken = receiver.try_recv();
    if (!taken) {
      // A lagged subscriber has missed batches, so every count after that would be wrong; the run
      // is abandoned.
      if (std::holds_alternative<runtime::Lagged>(taken.error())) die("subscriber lagged");
      // Idle time is measured from the last batch taken, not from the start.
      if (Clock::now() - last > idle) break;
      // This sleep adds up to 200 µs to each measured latency.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    last = Clock::now();
    const debug_core::RxBatchEvent& batch = **taken;
    ++outcome.batches;
    outcome.frames += batch.frames.size();
    for (const auto& frame : batch.frames) outcome.bytes += frame.bytes.size();
    if (marks) {
      const std::lock_guard lock(*marks_lock);
      // Each mark ending at or before the bytes counted so far is complete in this batch. For
      // example, with marks at 65536 and 131072 and a count of 100000, only the first mark is
      // resolved now and the second waits for a later batch.
      for (; next_mark < marks->size() && (*marks)[next_mark].end <= outcome.bytes; ++next_mark) {
        outcome.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(last - (*marks)[next_mark].at).count());
      }
    }
  }
  outcome.seconds = std::chrono::duration<double>(last - started).count();
  return outcome;
}

/// A scenario: the channel, the senders and the socat command that receives the same way.
struct Scenario {
  std::string name;
  bool udp = false;
  bool engine_connects = false;  // TCP client channel: the engine connects to the sender
  std::size_t clients = 1;
  // Bytes per write for TCP; for UDP this is the size of each datagram.
  std::size_t block = std::size_t{64} * 1024;
};

/// Runs the scenario through the manager.
Outcome run_engine(const Scenario& s, std::size_t total) {
  // Each run gets a fresh runtime and manager, so nothing carries over between runs.
  runtime::Runtime runtime;
  auto manager = debug_core::ChannelManager::create(runtime, debug_core::EventQueues::create());
  auto receiver = manager->subscribe_rx();
  // Rounded down: the remainder of total / clients is never sent, and the expected count below
  // uses the same product.
  const std::size_t per_socket = total / s.clients;
  std::vector<Fd> sockets;
  std::vector<Mark> marks;
  std::mutex marks_lock;
  const bool single = s.clients == 1;
  Outcome outcome;

  if (s.engine_connects) {
    Fd listener = tcp_listener(512);
    if (!run(runtime.executor(),
             manager->open(1, core::ChannelKind::TcpClient,
                           fmt::format("tcp://127.0.0.1:{}", port_of(listener.get()))))) {
      die("open");
    }
    // The engine dials out during open(), so the connection is already waiting to be accepted
    // here.
    sockets.push_back(tcp_accept(listener.get()));
  } else {
    const auto kind = s.udp ? core::ChannelKind::Udp : core::ChannelKind::TcpServer;
    auto opened = run(runtime.executor(),
                      manager->open(1, kind, s.udp ? "udp://127.0.0.1:0" : "tcp://127.0.0.1:0"));
    if (!opened) die("open: " + opened.error().to_string());
    const auto addr = run(runtime.executor(), manager->local_addr(1));
    if (!addr) die("local address");
    // The port is the text after the last ':' of the channel's local address.
    const auto port = static_cast<std::uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    for (std::size_t i = 0; i < s.clients; ++i) {
      sockets.push_back(s.udp ? udp_connected(port) : tcp_connect(port));
    }
  }
  // Gives the server channel time to take in its connections before the clock starts.
  if (!s.udp && !s.engine_connects) std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<int> fds;
  fds.reserve(sockets.size());
  for (const Fd& fd : sockets) fds.push_back(fd.get());
  const auto started = Clock::now();
  std::thread sender(
      [&] { send_blocks(fds, per_socket, s.block, single ? &marks : nullptr, &marks_lock); });
  outcome = count_batches(receiver, per_socket * s.clients, started, std::chrono::milliseconds(500),
                          single ? &marks : nullptr, &marks_lock);
  // Joined after counting; the sender ends on its own once every socket has had its share.
  sender.join();
  return outcome;
}

/// Runs the same senders into socat, which writes to a pipe this process drains and counts.
Outcome run_socat(const Scenario& s, std::size_t total) {
  const std::size_t per_socket = total / s.clients;
  int pipe_fds[2];
  // The write end is dup2'd onto socat's stdout in the child. The copy in this process is closed
  // after the spawn, so that a read returns 0 once socat exits.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
  Fd listener;
  std::uint16_t port = 0;
  std::string address;
  if (s.engine_connects) {
    // Mirrors the TCP client channel: socat connects to the listener, which plays the sender.
    listener = tcp_listener(512);
    address = fmt::format("TCP:127.0.0.1:{}", port_of(listener.get()));
  } else {
    // socat binds the port itself. With fork, each TCP client is served by its own socat child
    // writing to the same pipe.
    port = free_port(s.udp);
    address = s.udp ? fmt::format("UDP-RECV:{},bind=127.0.0.1", port)
                    : fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,backlog=512", port);
  }
  // -u copies in one direction only, from the socket to STDOUT, and -b 8192 sets socat's block
  // size.
  std::vector<std::string> args = {"socat", "-u", "-b", "8192", address, "STDOUT"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "socat", &actions, nullptr, argv.data(), environ) != 0) {
    die("start socat");
  }
  // The actions are no longer needed once the child has been started.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  std::vector<Fd> sockets;
  if (s.engine_connects) {
    sockets.push_back(tcp_accept(listener.get()));
  } else {
    for (std::size_t i = 0; i < s.clients; ++i) {
      std::optional<Fd> connected;
      // Retries for up to 200 × 10 ms = 2 s while socat starts listening.
      for (int attempt = 0; attempt < 200 && !connected; ++attempt) {
        connected = s.udp ? std::optional<Fd>(udp_connected(port)) : try_tcp_connect(port);
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!connected) die("connect to socat");
      sockets.push_back(std::move(*connected));
    }
    // Lets socat settle, including forking its TCP children, before timing starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(s.udp ? 100 : 300));
  }
  std::vector<int> fds;
  fds.reserve(sockets.size());
  for (const Fd& fd : sockets) fds.push_back(fd.get());

  Outcome outcome;
  const auto started = Clock::now();
  std::thread sender([&] { send_blocks(fds, per_socket, s.block, nullptr, nullptr); });
  std::vector<std::uint8_t> buffer(1 << 16);
  auto last = Clock::now();
  while (outcome.bytes < per_socket * s.clients) {
    pollfd entry{pipe_fds[0], POLLIN, 0};
    // Ends the run after 500 ms without data.
    if (::poll(&entry, 1, 500) <= 0) break;  // idle: datagrams were lost
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    // Zero means socat closed its end of the pipe; a negative value is a read error.
    if (n <= 0) break;
    outcome.bytes += static_cast<std::size_t>(n);
    last = Clock::now();
  }
  outcome.seconds = std::chrono::duration<double>(last - started).count();
  sender.join();
  // The sender sockets are closed before socat is stopped and reaped.
  sockets.clear();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  return outcome;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  // Index floor(p × (n − 1)): with 400 values and p 0.99 that is floor(395.01), which is 395.
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

/// The latency of a write at light load: 64 bytes every 5 ms on a TCP client channel.
void light_load_latency() {
  runtime::Runtime runtime;
  auto manager = debug_core::ChannelManager::create(runtime, debug_core::EventQueues::create());
  auto receiver = manager->subscribe_rx();
  Fd listener = tcp_listener(512);
  if (!run(runtime.executor(),
           manager->open(1, core::ChannelKind::TcpClient,
                         fmt::format("tcp://127.0.0.1:{}", port_of(listener.get()))))) {
    die("open");
  }
  Fd far = tcp_accept(listener.get());
  std::vector<Mark> marks;
  std::mutex marks_lock;
  // 400 writes of 64 B, 5 ms apart, take about 2 s.
  constexpr std::size_t writes = 400;
  std::thread sender([&] {
    const std::vector<std::uint8_t> data(64, 1);
    for (std::size_t i = 0; i < writes; ++i) {
      {
        const std::lock_guard lock(marks_lock);
        // The mark is taken before the send, so the measured latency includes the send itself; end
        // is the stream position after this write, e.g. 64 for the first.
        marks.push_back({(i + 1) * data.size(), Clock::now()});
      }
      if (::send(far.get(), data.data(), data.size(), MSG_NOSIGNAL) != 64) die("send");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The 2 s idle limit is well above the 5 ms gap between writes.
  const Outcome outcome = count_batches(receiver, writes * 64, Clock::now(),
                                        std::chrono::seconds(2), &marks, &marks_lock);
  sender.join();
  std::printf(
      "  light load (64 B every 5 ms, TCP client): latency p50 %.1f ms, p99 %.1f ms, "
      "%.1f frames per batch (the 50 ms batching dominates)\n",
      percentile(outcome.latencies_ms, 0.5), percentile(outcome.latencies_ms, 0.99),
      static_cast<double>(outcome.frames) /
          static_cast<double>(std::max<std::size_t>(outcome.batches, 1)));
}

}  // namespace
}  // namespace nuvex::bench

int main(int argc, char** argv) {
  using namespace nuvex::bench;
  // std::stoul and std::stoi throw on arguments that are not numbers.
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  // MiB to bytes: 512 << 20 = 536870912.
  const std::size_t tcp_total = mib << 20;
  // Fields in order: name, udp, engine_connects, clients, block.
  const std::vector<Scenario> scenarios = {
      {"TCP client", false, true, 1, std::size_t{64} * 1024},
      {"TCP server, 1 client", false, false, 1, std::size_t{64} * 1024},
      {"TCP server, 16 clients", false, false, 16, std::size_t{64} * 1024},
      {"TCP server, 256 clients", false, false, 256, std::size_t{64} * 1024},
      {"UDP, 64 B datagrams", true, false, 1, 64},
      {"UDP, 8 KiB datagrams", true, false, 1, 8192},
  };
  std::printf(
      "receive path: loopback senders -> channel -> rx_events subscriber; socat -u -b 8192 "
      "<socket> STDOUT into a pipe; best of %d\n",
      runs);
  std::printf("  %-24s %6s %11s %7s %7s %7s %8s %11s %8s %6s\n", "scenario", "MB", "engine",
              "frames", "p50 ms", "p99 ms", "arrived", "socat", "arrived", "ratio");
  for (const Scenario& s : scenarios) {
    // The default empty filter is found in every name, so all scenarios run.
    if (s.name.find(only) == std::string::npos) continue;
    // UDP runs are smaller: loopback drops datagrams a slow reader does not take in time.
    const std::size_t total = s.udp ? (s.block == 64 ? (16u << 20) : (256u << 20)) : tcp_total;
    Outcome best_engine;
    Outcome best_socat;
    for (int i = 0; i < runs; ++i) {
      Outcome engine = run_engine(s, total);
      Outcome socat = run_socat(s, total);
      const auto rate = [](const Outcome& o) {
        return o.seconds > 0 ? static_cast<double>(o.bytes) / o.seconds : 0;
      };
      // The first run is always kept; a later run replaces it only if its bytes per second are
      // higher. Engine and socat are chosen on their own.
      if (i == 0 || rate(engine) > rate(best_engine)) best_engine = std::move(engine);
      if (i == 0 || rate(socat) > rate(best_socat)) best_socat = std::move(socat);
    }
    const double engine_mbs = static_cast<double>(best_engine.bytes) / best_engine.seconds / 1e6;
    const double socat_mbs = static_cast<double>(best_socat.bytes) / best_socat.seconds / 1e6;
    // The bytes actually sent after rounding, used as the base for the 'arrived' percentages.
    const std::size_t sent_bytes = total / s.clients * s.clients;  // an equal share each
    const auto sent = static_cast<double>(sent_bytes);
    std::printf("  %-24s %6.0f %6.0f MB/s %7.1f %7.1f %7.1f %7.1f%% %6.0f MB/s %7.1f%% %6.2f\n",
                s.name.c_str(), static_cast<double>(total) / 1e6, engine_mbs,
                static_cast<double>(best_engine.frames) /
                    static_cast<double>(std::max<std::size_t>(best_engine.batches, 1)),
                percentile(best_engine.latencies_ms, 0.5),
                percentile(best_engine.latencies_ms, 0.99),
                100.0 * static_cast<double>(best_engine.bytes) / sent, socat_mbs,
                100.0 * static_cast<double>(best_socat.bytes) / sent, engine_mbs / socat_mbs);
  }
  std::printf(
      "  (goal: ratio at least 0.70; latency columns only for single-stream runs; "
      "'arrived': share of the bytes sent that reached the reader, below 100%% only for UDP)\n");
  // Runs once after the table, whatever scenario filter was given.
  light_load_latency();
  return 0;
}
