// Write path of the channel manager: sends per second of 1-byte payloads (TCP client, UDP),
// MB/s of 64 KiB payloads (TCP client), and the cost of a send to every client of a TCP server
// against the number of clients. A subscriber drains tx_events throughout, as the backend does.
// Never fails on a figure.
//
//   nuvex_bench_write [1-byte sends per run, default 200000]

#include <atomic>

#include "debug_core_bench_support.hpp"

namespace nuvex::bench {
namespace {

/// Reads and discards everything arriving on `sockets` until told to stop.
class Drain {
 public:
  // The worker thread starts in this initializer list. That works because sockets_, stop_ and
  // bytes_ are declared before thread_, so they are set up before loop() first reads them. Moving
  // thread_ above them would start loop() on unready members.
  explicit Drain(std::vector<int> sockets)
      : sockets_(std::move(sockets)), thread_([this] { loop(); }) {}
  // loop() checks stop_ at least once per 50 ms poll timeout, so the join waits about that long at
  // most. The sockets are not closed here; their owners close them.
  ~Drain() {
    stop_ = true;
    thread_.join();
  }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  void loop() {
    std::vector<pollfd> polled;
    polled.reserve(sockets_.size());
    for (int fd : sockets_) polled.push_back({fd, POLLIN, 0});
    std::vector<std::uint8_t> buffer(1 << 16);
    while (!stop_) {
      // A timeout or a poll error both return to the stop_ check. Only entries with some revents
      // are then read.
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (pollfd& entry : polled) {
        if (entry.revents == 0) continue;
        // MSG_DONTWAIT keeps a readiness report with nothing to read from blocking the thread.
        // Each ready socket gets at most one 64 KiB read per poll round.
        const ssize_t n = ::recv(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // A closed peer or an empty read returns zero or less and adds nothing to the count.
        if (n > 0) bytes_ += static_cast<std::size_t>(n);
      }
    }
  }
  std::vector<int> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

/// Takes every TxEvent as it comes, as the backend's forwarder would.
class TxSubscriber {
 public:
  // receiver_ is declared before thread_, so the subscription exists before loop() first calls
  // try_recv.
  explicit TxSubscriber(debug_core::ChannelManager& manager)
      : receiver_(manager.subscribe_tx()), thread_([this] { loop(); }) {}
  ~TxSubscriber() {
    stop_ = true;
    thread_.join();
  }
  std::size_t events() const { return events_.load(); }
  std::size_t lagged() const { return lagged_.load(); }

 private:
  // Each try_recv result falls into one of three cases. An event adds one to events_. A Lagged
  // error adds the number of skipped events to lagged_. Any other error sleeps for 100 µs before
  // the next try.
  void loop() {
    while (!stop_) {
      auto taken = receiver_.try_recv();
      if (taken) {
        ++events_;
      } else if (auto* lag = std::get_if<runtime::Lagged>(&taken.error())) {
        lagged_ += lag->skipped;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
  runtime::BroadcastReceiver<debug_core::TxEvent> receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> lagged_{0};
  std::thread thread_;
};

/// `count` sends of `payload` one after another from one task; answers the seconds taken.
asio::awaitable<double> send_many(std::shared_ptr<debug_core::ChannelManager> manager,
                                  std::size_t count, std::vector<std::uint8_t> payload,
                                  std::optional<std::string> target) {
  // The clock starts when the coroutine first runs, not when it is created. Time a task spends
  // queued before it starts is therefore not counted.
  const auto started = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    // Each send is awaited before the next one starts, so the sends of one task never overlap. Any
    // failed send ends the program through die.
    auto sent = co_await manager->send(1, payload, target);
    if (!sent) die("send: " + sent.error().to_string());
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

/// The same from `tasks` tasks at once; answers the seconds until all ended.
double send_concurrently(runtime::Runtime& runtime,
                         const std::shared_ptr<debug_core::ChannelManager>& manager,
                         std::size_t tasks, std::size_t each,
                         const std::vector<std::uint8_t>& payload,
                         const std::optional<std::string>& target) {
  // The answer is wall time from before the first task starts until after the last one finishes.
  // The seconds that each send_many task measures itself are not used here.
  const auto started = Clock::now();
  std::vector<std::future<double>> pending;
  pending.reserve(tasks);
  for (std::size_t i = 0; i < tasks; ++i) {
    // Each on a strand of its own, as the backend runs each command.
    pending.push_back(
        test_support::start(runtime.executor(), send_many(manager, each, payload, target)));
  }
  for (auto& one : pending) test_support::finish(one);
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void tcp_client_figures(std::size_t small_sends) {
  runtime::Runtime runtime;
  auto manager = debug_core::ChannelManager::create(runtime, debug_core::EventQueues::create());
  TxSubscriber tx(*manager);
  Fd listener = tcp_listener(512);
  auto opened = run(runtime.executor(),
                    manager->open(1, core::ChannelKind::TcpClient,
                                  fmt::format("tcp://127.0.0.1:{}", port_of(listener.get()))));
  if (!opened) die("open");
  // The far end is accepted and drained so that the loopback buffers never fill up and stall the
  // manager's sends.
  Fd far = tcp_accept(listener.get());
  Drain drain({far.get()});

  const double one_task =
      run(runtime.executor(), send_many(manager, small_sends, {0x41}, std::nullopt));
  std::printf("  TCP client, 1-byte payloads, 1 task:         %9.0f sends/s\n",
              static_cast<double>(small_sends) / one_task);
  // The work is split evenly across the tasks; with the default 200000 sends, each of the 4 tasks
  // makes 50000.
  const double four_tasks =
      send_concurrently(runtime, manager, 4, small_sends / 4, {0x41}, std::nullopt);
  std::printf("  TCP client, 1-byte payloads, 4 tasks:        %9.0f sends/s\n",
              static_cast<double>(small_sends) / four_tasks);
  constexpr std::size_t big_sends = 4096;
  const std::vector<std::uint8_t> big(std::size_t{64} * 1024, 0x42);
  const double big_seconds =
      run(runtime.executor(), send_many(manager, big_sends, big, std::nullopt));
  // 4096 sends of 65536 bytes make 268435456 bytes. Shifting that right by 20 gives the 256 MiB
  // shown, while the MB/s figure divides by 1e6.
  std::printf("  TCP client, 64 KiB payloads:                 %9.0f MB/s  (%zu MiB)\n",
              static_cast<double>(big_sends * big.size()) / big_seconds / 1e6,
              big_sends * big.size() >> 20);
  std::printf("  (tx subscriber took %zu events, lagged by %zu)\n", tx.events(), tx.lagged());
}

void udp_figures(std::size_t small_sends) {
  runtime::Runtime runtime;
  auto manager = debug_core::ChannelManager::create(runtime, debug_core::EventQueues::create());
  TxSubscriber tx(*manager);
  // The UDP receiver is bound with port 0, so the system picks a free port. That port is written
  // into the channel's peer parameter.
  Fd far(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address(0);
  if (::bind(far.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  auto opened =
      run(runtime.executor(),
          manager->open(1, core::ChannelKind::Udp,
                        fmt::format("udp://127.0.0.1:0?peer=127.0.0.1:{}", port_of(far.get()))));
  if (!opened) die("open");
  Drain drain({far.get()});
  // A nullopt target relies on the peer given in the URI. The second run names the same address
  // explicitly, so the two figures differ only in how the target is given.
  const double default_peer =
      run(runtime.executor(), send_many(manager, small_sends, {0x41}, std::nullopt));
  std::printf("  UDP, 1-byte payloads to the default peer:    %9.0f sends/s\n",
              static_cast<double>(small_sends) / default_peer);
  const double explicit_target =
      run(runtime.executor(),
          send_many(manager, small_sends, {0x41}, fmt::format("127.0.0.1:{}", port_of(far.get()))));
  std::printf("  UDP, 1-byte payloads to an explicit target:  %9.0f sends/s\n",
              static_cast<double>(small_sends) / explicit_target);
}

void fan_out_figures() {
  std::printf("  TCP server, 1 KiB to all clients:\n");
  std::printf("    %8s %14s %16s %14s\n", "clients", "sends/s", "µs per send", "µs per client");
  // Each client count gets a fresh runtime and manager, so connections from an earlier row never
  // carry into the next one.
  for (const std::size_t clients : {1, 4, 16, 64, 256}) {
    runtime::Runtime runtime;
    auto manager = debug_core::ChannelManager::create(runtime, debug_core::EventQueues::create());
    TxSubscriber tx(*manager);
    // The peer subscription is made before open and before any connect, so no join event can be
    // missed.
    auto peers = manager->subscribe_peer();
    auto opened = run(runtime.executor(),
                      manager->open(1, core::ChannelKind::TcpServer, "tcp://127.0.0.1:0"));
    if (!opened) die("open");
    const auto addr = run(runtime.executor(), manager->local_addr(1));
    if (!addr) die("local address");
    const auto port = static_cast<std::uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    std::vector<Fd> sockets;
    std::vector<int> fds;
    for (std::size_t i = 0; i < clients; ++i) {
      sockets.push_back(tcp_connect(port));
      fds.push_back(sockets.back().get());
    }
    // The loop polls until one peer event per client has been taken, sleeping 1 ms whenever none
    // is waiting. Drain only starts after every client is known to have joined.
    for (std::size_t joined = 0; joined < clients;) {
      if (peers.try_recv()) {
        ++joined;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    Drain drain(fds);
    // The send count shrinks as clients grow but has a floor of 200. One client gives 40000 sends,
    // 64 clients give 625, and 256 clients give 156, which is raised to 200.
    const std::size_t sends = std::max<std::size_t>(200, 40000 / clients);
    const double seconds =
        run(runtime.executor(),
            send_many(manager, sends, std::vector<std::uint8_t>(1024, 0x43), std::nullopt));
    // The last column takes the time per send and divides it by the client count, which is the
    // cost of reaching one client.
    std::printf("    %8zu %14.0f %16.1f %14.2f\n", clients, static_cast<double>(sends) / seconds,
                seconds / static_cast<double>(sends) * 1e6,
                seconds / static_cast<double>(sends) / static_cast<double>(clients) * 1e6);
  }
}

}  // namespace
}  // namespace nuvex::bench

int main(int argc, char** argv) {
  using namespace nuvex::bench;
  // A non-numeric argument makes stoul throw, which ends the program before anything is measured.
  const std::size_t small_sends = argc > 1 ? std::stoul(argv[1]) : 200000;
  std::printf("write path: manager sends to loopback sinks, tx_events drained by a subscriber\n");
  tcp_client_figures(small_sends);
  udp_figures(small_sends);
  fan_out_figures();
  return 0;
}
