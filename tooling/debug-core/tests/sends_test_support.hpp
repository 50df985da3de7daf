#pragma once
// Shared by the loop/sequence and file send tests: a manager on a real runtime, a loopback TCP
// sink to receive what a channel writes, a hand-driven clock and progress-event helpers.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/interval.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/test_support/run.hpp>
#include <nuvex/test_support/waits.hpp>

namespace nuvex::debug_core {

using test_support::patience;
using test_support::quiet_window;
using test_support::wait_until;

/// "running 4/10", "done 10/10", "error 0/0: <message>": one progress event as text.
inline std::string describe(const ProgressEvent& event) {
  std::string text = std::string(progress_status_text(event.status)) + " " +
                     std::to_string(event.sent_bytes) + "/" + std::to_string(event.total_bytes);
  if (event.message) text += ": " + *event.message;
  return text;
}

/// A clock that stands still until the test moves it.
class FakeClock {
 public:
  using TimePoint = runtime::Interval::TimePoint;
  /// The clock function to inject; shares this clock's time.
  runtime::Interval::Clock function() const {
    return [now = now_] { return TimePoint(std::chrono::nanoseconds(now->load())); };
  }
  /// Sets the time to `at` after the start.
  void set(std::chrono::milliseconds at) { now_->store((start_ + at).count()); }

 private:
  std::chrono::nanoseconds start_ = std::chrono::hours(1);
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(start_.count());
};

/// A loopback TCP listener that accepts one connection and reads it (unless paused) on a
/// thread of its own, keeping every byte.
class TcpSink {
 public:
  /// Listens on 127.0.0.1 with an ephemeral port; `receive_buffer` > 0 sets SO_RCVBUF.
  explicit TcpSink(int receive_buffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "sink listener failed";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpSink() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    const int connection = connection_.load();
    if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (connection >= 0) ::close(connection);
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  /// The URI a TCP client channel opens to reach this sink.
  std::string uri(const std::string& query = "") const {
    return "tcp://127.0.0.1:" + std::to_string(port_) + (query.empty() ? "" : "?" + query);
  }
  /// Stops or resumes reading; bytes wait in the socket buffers meanwhile.
  void set_reading(bool reading) { reading_ = reading; }
  /// Bytes queued in the accepted socket but not read yet (0 before the connection).
  int unread() const {
    int count = 0;
    const int connection = connection_.load();
    if (connection >= 0) ::ioctl(connection, FIONREAD, &count);
    return count;
  }
  /// Everything read so far.
  std::vector<std::uint8_t> bytes() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  /// True once the peer closed its write direction.
  bool eof() const { return eof_; }
  /// Waits until at least `count` bytes have been read.
  bool wait_bytes(std::size_t count) const {
    return wait_until([&] { return bytes().size() >= count; });
  }
  /// Waits for the end of the stream.
  bool wait_eof() const {
    return wait_until([&] { return eof_.load(); });
  }
  /// Waits until nothing has arrived for `quiet`; false when bytes keep coming for `patience`.
  bool goes_quiet(std::chrono::milliseconds quiet) const {
    const auto end = std::chrono::steady_clock::now() + patience;
    std::size_t seen = bytes().size();
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::size_t now = bytes().size();
      if (now != seen) {
        seen = now;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since >= quiet) {
        return true;
      }
    }
    return false;
  }

 private:
  void serve() {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    connection_ = connection;
    std::vector<std::uint8_t> buffer(std::size_t{256} * 1024);
    while (!stopping_) {
      if (!reading_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        eof_ = got == 0;
        return;
      }
      const std::lock_guard lock(mutex_);
      received_.insert(received_.end(), buffer.begin(), buffer.begin() + got);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connection_{-1};
  std::atomic<bool> reading_{true};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> eof_{false};
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> received_;
  std::thread thread_;
};

/// A manager on a runtime of its own, with helpers to open channels and read events.
/// (Named apart from test_support.hpp's ManagerFixture: two classes of one name in one test
/// program break the one-definition rule, and the linker may give one the other's destructor.)
class SendFixture : public ::testing::Test {
 protected:
  /// Makes the manager, with `clock` for its timed sends when given.
  void make_manager(std::optional<runtime::Interval::Clock> clock = std::nullopt) {
    manager_ = clock ? ChannelManager::create(runtime_, EventQueues::create(), *clock)
                     : ChannelManager::create(runtime_, EventQueues::create());
    progress_.emplace(manager_->subscribe_progress());
  }
  void SetUp() override {
    if (!manager_) make_manager();
  }

  /// Runs a manager operation on a strand of its own to its end.
  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run(runtime_.executor(), std::move(task));
  }

  /// Opens channel `id` as a TCP client of `sink`.
  void open_to(core::ChannelId id, const TcpSink& sink, const std::string& query = "") {
    const ManagerResult opened =
        run(manager_->open(id, core::ChannelKind::TcpClient, sink.uri(query)));
    ASSERT_TRUE(opened) << opened.error().to_string();
  }

  /// The message of the stand-in that next_progress() gives when no event came.
  static constexpr const char* no_event = "no event came";

  /// The next progress event; when none comes in time, fails the test and gives an error
  /// event with the message `no_event`, which ends any loop over events.
  ProgressEvent next_progress() {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      auto taken = progress().try_recv();
      if (taken) return **taken;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no progress event within " << patience.count() << " s";
    return ProgressEvent{0, 0, 0, ProgressStatus::Error, std::string(no_event)};
  }

  /// True when no progress event arrives within the quiet margin.
  bool no_progress_for_a_while() {
    const auto end = std::chrono::steady_clock::now() + quiet_window;
    while (std::chrono::steady_clock::now() < end) {
      if (progress().try_recv()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  /// The progress reader make_manager() subscribed.
  runtime::BroadcastReceiver<ProgressEvent>& progress() {
    if (!progress_) throw std::logic_error("make_manager() has not run");
    return *progress_;
  }

  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<ChannelManager> manager_;
  std::optional<runtime::BroadcastReceiver<ProgressEvent>> progress_;
};

}  // namespace nuvex::debug_core
