// Serial transport on real pseudo-terminal pairs; a scripted set of descriptor calls shows what
// a pseudo-terminal cannot (RTS, a write that takes nothing, a failed or endless drain).

#include <nuvex/transport/serial.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nuvex/core/io_error.hpp>
#include <nuvex/log/log.hpp>

#include <nuvex/test_support/fd.hpp>
#include <nuvex/test_support/pty.hpp>
#include <nuvex/test_support/run.hpp>
#include <nuvex/test_support/temp_dir.hpp>
#include <nuvex/test_support/waits.hpp>

namespace nuvex::transport {
namespace {

using core::CoreErrorKind;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using HandleResult = Expected<std::shared_ptr<SerialHandle>, core::CoreError>;
using SizeResult = Expected<std::size_t, core::CoreError>;
using VoidResult = Expected<void, core::CoreError>;

using Pty = test_support::PtyPair;

/// Descriptor calls that record what they are asked and can be told to fail; writes, drains
/// and discards go to the real device unless scripted otherwise.
class ScriptedSys : public PosixSerialSys {
 public:
  // Records the requested size first; with write_zero it reports zero bytes taken without touching
  // the device, which the transport must turn into ConnectionClosed.
  Expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    record(fmt::format("write {}", bytes.size()));
    if (write_zero) return std::size_t{0};
    return PosixSerialSys::write(fd, bytes);
  }
  // Records first, then blocks until drain_release is fulfilled when one is set; only after that
  // wait is drain_error returned instead of the real drain's result.
  int drain(int fd) override {
    record("drain");
    if (drain_release.valid()) drain_release.wait();
    return drain_error != 0 ? drain_error : PosixSerialSys::drain(fd);
  }
  // Recorded so a test can see that close threw away pending output after a drain that ran out of
  // time.
  int discard_output(int fd) override {
    record("discard");
    return PosixSerialSys::discard_output(fd);
  }
  // Never touches the descriptor: it only records the call, naming RTS when lines equals
  // TIOCM_RTS, and returns rts_error, so the default 0 means success even on a pseudo-terminal.
  int set_modem_lines(int, int lines, bool raise) override {
    record(fmt::format("{} {}", raise ? "raise" : "drop", lines == TIOCM_RTS ? "RTS" : "?"));
    return rts_error;
  }
  // Returns a copy taken under the lock, because drains may be recorded from pool threads while
  // the test thread reads.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // These fields are set by the test before or between operations and are read on each call.
  bool write_zero = false;
  int drain_error = 0;
  int rts_error = 0;
  std::shared_future<void> drain_release;  // when set, a drain waits for it

 private:
  // Calls can come from the io threads and from the pool, so every append holds the mutex.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Options that differ from the defaults only in the descriptor calls the handle will use.
SerialOpenOptions options_with(std::shared_ptr<SerialSys> sys) {
  SerialOpenOptions options;
  options.sys = std::move(sys);
  return options;
}

// A view of the same bytes, not a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The runtime in miniature: two threads for readiness, a pool for blocking calls.
class SerialTest : public ::testing::Test {
 protected:
  // Order matters: dropping the work guard lets io_.run return once work runs out, the io threads
  // are joined next, and the pool last; a std::thread still joinable when destroyed would end the
  // process.
  ~SerialTest() override {
    work_.reset();
    for (std::thread& t : threads_) t.join();
    pool_.join();
  }

  HandleResult open(const std::string& path, std::string_view query = "",
                    SerialOpenOptions options = {}) {
    const auto endpoint = core::parse_endpoint(fmt::format("serial://{}?{}", path, query));
    EXPECT_TRUE(endpoint);
    return SerialHandle::open(*endpoint, io_.get_executor(), pool_.get_executor(),
                              std::move(options));
  }
  // Gives nullptr on failure, so callers follow it with ASSERT_TRUE.
  std::shared_ptr<SerialHandle> open_ok(const std::string& path, std::string_view query = "",
                                        SerialOpenOptions options = {}) {
    HandleResult handle = open(path, query, std::move(options));
    EXPECT_TRUE(handle) << handle.error().to_string();
    return handle ? *handle : nullptr;
  }

  /// Starts one operation on a strand of its own, as the runtime runs tasks.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return test_support::start(io_.get_executor(), std::move(op));
  }
  /// Runs one operation on a strand of its own and waits for its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    return test_support::run(io_.get_executor(), std::move(op));
  }

  asio::io_context io_;
  // Keeps io_.run from returning while no operation is queued; it is declared before threads_ so
  // it exists when they start.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  // Both threads start as soon as the fixture is built, which needs io_ and work_ declared above
  // them.
  std::array<std::thread, 2> threads_{std::thread([this] { io_.run(); }),
                                      std::thread([this] { io_.run(); })};
  asio::thread_pool pool_{2};
};

// Uses a descriptor of its own, so the result does not depend on the handle; O_NOCTTY keeps the
// test from taking the terminal as its controlling one.
termios attributes_of(const std::string& path) {
  const test_support::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  termios t{};
  EXPECT_EQ(tcgetattr(fd.get(), &t), 0);
  return t;
}

TEST_F(SerialTest, OpensPseudoTerminalDirectlyOrThroughLinkWithoutSpeedOrDiscard) {
  const test_support::TempDir dir("nuvex-serial-link");
  const std::filesystem::path link = dir / "link";
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "link" : "direct");
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // Setting 4800 first makes an unchanged speed afterwards show that the transport sets no speed
    // on a pseudo-terminal.
    cfsetospeed(&before, B4800);
    cfsetispeed(&before, B4800);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    // Data waiting before the open; the read below must still find it, showing the open discarded
    // nothing.
    pty.write_master("pending");
    std::string path = pty.path;
    if (through_link) {
      // Drops the link made in the previous round so create_symlink does not fail.
      std::filesystem::remove(link);
      std::filesystem::create_symlink(pty.path, link);
      path = link.string();
    }

    log::testing::CapturedLog log("nuvex_transport=info");
    auto handle = open_ok(path, "baud=115200&stop_bits=2&flow_control=RtsCts");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->port_name(), path);
    // Exactly one line at info level, naming the path as given, link or not, and the baud asked
    // for.
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(
                                 fmt::format(" INFO nuvex_transport::serial: serial port opened "
                                             "port_name=\"{}\" baud=115200",
                                             path)));

    // Read through the terminal's own path, so the same check covers the link case.
    const termios t = attributes_of(pty.path);
    EXPECT_EQ(cfgetospeed(&t), speed_t{B4800});  // no speed on a pseudo-terminal
    // Two stop bits and RtsCts from the query did reach the terminal although the speed did not.
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), tcflag_t{CSTOPB | CRTSCTS});
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);

    std::array<std::uint8_t, 64> buffer{};
    const SizeResult n = run(handle->read(buffer));
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "pending");  // not discarded
    EXPECT_TRUE(run(handle->close()));
  }
}

/// The descriptors this process has open (not counting the listing's own).
std::set<int> open_descriptors() {
  std::set<int> fds;
  // The listing's own directory descriptor shows up in this loop too.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  // Drops entries whose descriptor is already closed when checked, the listing's own among them.
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

TEST_F(SerialTest, EveryDescriptorOfAnOpenPortIsCloseOnExec) {
  Pty pty;
  // Taken after the pair is opened, so only what the handle adds is counted.
  const std::set<int> before = open_descriptors();
  auto handle = open_ok(pty.path);
  ASSERT_TRUE(handle);
  std::vector<int> opened;
  for (int fd : open_descriptors()) {
    if (!before.contains(fd)) opened.push_back(fd);
  }
  EXPECT_GE(opened.size(), 2u);  // the device and the interrupt's wake-up descriptor
  // FD_CLOEXEC is tested as a bit of the F_GETFD result.
  for (int fd : opened) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST_F(SerialTest, ReadsAndWritesThroughTheOtherEndWithCounters) {
  Pty pty;
  auto handle = open_ok(pty.path, "baud=9600");
  ASSERT_TRUE(handle);

  // One write call of five bytes.
  const SizeResult written = run(handle->write(bytes_of("hello")));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, 5u);
  EXPECT_EQ(pty.read_master(5), "hello");

  pty.write_master("world!");
  std::array<std::uint8_t, 8192> buffer{};
  const SizeResult n = run(handle->read(buffer));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "world!");

  const TransportStats& stats = handle->stats();
  // Each read or write call counts one packet and its bytes: 5 bytes in one write out, 6 bytes in
  // one read in, no errors.
  EXPECT_EQ(stats.tx_bytes, 5u);
  EXPECT_EQ(stats.tx_packets, 1u);
  EXPECT_EQ(stats.rx_bytes, 6u);
  EXPECT_EQ(stats.rx_packets, 1u);
  EXPECT_EQ(stats.errors, 0u);
}

TEST_F(SerialTest, LargeWriteWaitsForTheDeviceAndKeepsOrder) {
  Pty pty;
  auto handle = open_ok(pty.path);
  ASSERT_TRUE(handle);
  // 256 KiB of a repeating alphabet, so lost, doubled or reordered chunks show in the comparison.
  std::string payload(std::size_t{256} * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

  // The other end is drained concurrently; unread, the pseudo-terminal's buffer fills and the
  // write cannot finish.
  auto reader = std::async(std::launch::async, [&] { return pty.read_master(payload.size()); });
  // The write path's loop: one chunk per call until everything is out.
  const std::size_t total = run([&]() -> asio::awaitable<std::size_t> {
    std::size_t done = 0;
    while (done < payload.size()) {
      const SizeResult n = co_await handle->write(bytes_of(payload).subspan(done));
      // On an error the loop stops, leaving total short of the payload size.
      if (!n) break;
      done += *n;
    }
    co_return done;
  }());
  EXPECT_EQ(total, payload.size());
  EXPECT_EQ(reader.get(), payload);
  // More than one packet proves a single write call took only part of the payload; bytes still add
  // up to the whole.
  EXPECT_GT(handle->stats().tx_packets, 1u);  // the pseudo-terminal takes it in chunks
  EXPECT_EQ(handle->stats().tx_bytes, payload.size());
}

TEST_F(SerialTest, ReadTimeoutNamesDurationAndPortAndCountsAnError) {
  Pty pty;
  auto handle = open_ok(pty.path, "read_timeout=100");
  ASSERT_TRUE(handle);
  std::array<std::uint8_t, 16> buffer{};
  // Two rounds show that a timeout leaves the port usable and adds one error each time.
  for (int i = 1; i <= 2; ++i) {
    const SizeResult n = run(handle->read(buffer));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), CoreErrorKind::SerialTimeout);
    EXPECT_EQ(n.error().to_string(),
              fmt::format("serial port timeout: read timeout after 100ms on {}", pty.path));
    EXPECT_EQ(handle->stats().errors, static_cast<std::uint64_t>(i));
  }
}

TEST_F(SerialTest, ReadTimeoutZeroWaitsForData) {
  Pty pty;
  auto handle = open_ok(pty.path, "read_timeout=0");
  ASSERT_TRUE(handle);
  std::array<std::uint8_t, 16> buffer{};
  auto read = spawn(handle->read(buffer));
  // Taken literally, 0 would end the read at once; it must still be waiting.
  EXPECT_EQ(read.wait_for(test_support::quiet_window), std::future_status::timeout);
  pty.write_master("x");
  const SizeResult n = read.get();
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  // A read that waited and then got data counts no error.
  EXPECT_EQ(handle->stats().errors, 0u);
}

TEST_F(SerialTest, CancelledReadConsumesNothing) {
  // Cancelled while it waits, or before it got that far, a read without time-out returns
  // Cancelled instead of waiting on, and leaves the data for the next read.
  for (const auto delay : {0ms, 50ms}) {
    SCOPED_TRACE(delay.count());
    Pty pty;
    auto handle = open_ok(pty.path, "read_timeout=0");
    ASSERT_TRUE(handle);
    std::array<std::uint8_t, 16> buffer{};
    // The cancellation signal is emitted on the same strand that runs the read, hence the post
    // below rather than a direct emit from this thread.
    const auto strand = asio::make_strand(io_);
    asio::cancellation_signal cancel;
    auto read = test_support::start_on(strand, handle->read(buffer), cancel.slot());
    std::this_thread::sleep_for(delay);
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(read.wait_for(test_support::patience), std::future_status::ready);
    const SizeResult cancelled = read.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), CoreErrorKind::Cancelled);

    // Bytes written after the cancel come back whole on the next read, and the cancel itself
    // counted no error.
    pty.write_master("abc");
    const SizeResult n = run(handle->read(buffer));
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "abc");
    EXPECT_EQ(handle->stats().errors, 0u);
  }
}

TEST_F(SerialTest, PeerGoneEndsReadWithAnError) {
  Pty pty;
  auto handle = open_ok(pty.path, "read_timeout=0");
  ASSERT_TRUE(handle);
  // Closing the master end hangs up the terminal the handle holds.
  pty.close_master();
  std::array<std::uint8_t, 16> buffer{};
  const SizeResult n = run(handle->read(buffer));
  ASSERT_FALSE(n);
  // A hung-up terminal reads zero bytes; some drivers report EIO instead.
  if (n.error().kind() == CoreErrorKind::ConnectionClosed) {
    EXPECT_EQ(n.error().to_string(),
              fmt::format("connection closed: serial port {} closed", pty.path));
  } else {
    EXPECT_EQ(n.error().kind(), CoreErrorKind::Io);
  }
  // Either way, exactly one error is counted.
  EXPECT_EQ(handle->stats().errors, 1u);
}

TEST_F(SerialTest, SecondOpenerIsRefusedUntilClose) {
  Pty pty;
  auto first = open_ok(pty.path);
  ASSERT_TRUE(first);
  // A second open of the same path while the first handle still holds it.
  const HandleResult second = open(pty.path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreErrorKind::SerialOpen);
  // As root the exclusive flag does not stop the open and the lock answers; otherwise the
  // system's busy text does.
  EXPECT_THAT(second.error().to_string(),
              ::testing::AnyOf(fmt::format("serial port open failed: open {} failed: Unable to "
                                           "acquire exclusive lock on serial port",
                                           pty.path),
                               fmt::format("serial port open failed: open {} failed: {}", pty.path,
                                           base::os_error_text(EBUSY))));

  EXPECT_TRUE(run(first->close()));
  // Closed: released at once, and the terminal's exclusive flag is cleared.
  int exclusive = -1;
  // Read through the test's own slave descriptor: close must leave the exclusive flag cleared.
  ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  // The port can be opened again straight away.
  EXPECT_TRUE(open(pty.path));

  std::array<std::uint8_t, 4> buffer{};
  // The closed handle answers reads with ConnectionClosed rather than touching the device.
  const SizeResult after = run(first->read(buffer));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), CoreErrorKind::ConnectionClosed);
  EXPECT_TRUE(run(first->close()));  // a second close does nothing
}

TEST_F(SerialTest, OpenFailuresCarryPathAndReason) {
  struct Case {
    std::string path;
    std::string query;
    std::string text;
  };
  // A missing node gives ENOENT, a non-terminal gives ENOTTY, an empty path shows as two spaces,
  // and an invalid data_bits is a configuration error naming the parameter instead of the path.
  const std::vector<Case> cases{
      {"/dev/nuvex-missing", "",
       "serial port open failed: open /dev/nuvex-missing failed: " + base::os_error_text(ENOENT)},
      {"/dev/null", "",
       "serial port open failed: open /dev/null failed: " + base::os_error_text(ENOTTY)},
      {"", "", "serial port open failed: open  failed: " + base::os_error_text(ENOENT)},
      {"/dev/null", "data_bits=9",
       "invalid configuration: invalid serial parameter 'data_bits': 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    const HandleResult handle = open(c.path, c.query);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().to_string(), c.text);
  }
}

TEST_F(SerialTest, RtsRaisesAndDropsTheLineWithDebugLine) {
  Pty pty;
  auto sys = std::make_shared<ScriptedSys>();
  auto handle = open_ok(pty.path, "", options_with(sys));
  ASSERT_TRUE(handle);
  log::testing::CapturedLog log("nuvex_transport=debug");
  // With the scripted calls RTS succeeds even on a pseudo-terminal, and each call logs one debug
  // line.
  EXPECT_TRUE(run(handle->set_rts(true)));
  EXPECT_TRUE(run(handle->set_rts(false)));
  EXPECT_EQ(sys->calls(), (std::vector<std::string>{"raise RTS", "drop RTS"}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"DEBUG nuvex_transport::serial: setting RTS pin rts=true",
                                      "DEBUG nuvex_transport::serial: setting RTS pin rts=false"}));

  // From now on set_modem_lines returns EIO, and the error must carry the path and the system
  // text.
  sys->rts_error = EIO;
  const VoidResult failed = run(handle->set_rts(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            fmt::format("serial port configuration error: set RTS on {} failed: {}", pty.path,
                        base::os_error_text(EIO)));
}

TEST_F(SerialTest, RtsOnAPseudoTerminalFailsWithTheSystemText) {
  Pty pty;
  auto handle = open_ok(pty.path);
  ASSERT_TRUE(handle);
  // The real descriptor calls fail here; only the prefix is fixed, since the system text after it
  // varies.
  const VoidResult failed = run(handle->set_rts(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreErrorKind::SerialConfig);
  EXPECT_THAT(failed.error().to_string(),
              HasSubstr(fmt::format("set RTS on {} failed: ", pty.path)));
}

TEST_F(SerialTest, RtsToggleFramesEachChunk) {
  Pty pty;
  auto sys = std::make_shared<ScriptedSys>();
  SerialOpenOptions options = options_with(sys);
  options.rts_toggle = true;
  // A 1ms delay keeps the toggling short.
  options.rts_delay = 1ms;
  auto handle = open_ok(pty.path, "", options);
  ASSERT_TRUE(handle);
  const SizeResult n = run(handle->write(bytes_of("ab")));
  ASSERT_TRUE(n) << n.error().to_string();
  // RTS is raised, the chunk written and drained, and RTS dropped only after the drain.
  EXPECT_EQ(sys->calls(), (std::vector<std::string>{"raise RTS", "write 2", "drain", "drop RTS"}));
  EXPECT_EQ(pty.read_master(2), "ab");

  // The next drain fails after a real write.
  sys->drain_error = EIO;
  const SizeResult failed = run(handle->write(bytes_of("c")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "I/O error: " + base::os_error_text(EIO));
  EXPECT_EQ(sys->calls().back(), "drop RTS");  // never left raised
  // The failed write adds no packet but one error.
  EXPECT_EQ(handle->stats().tx_packets, 1u);
  EXPECT_EQ(handle->stats().errors, 1u);
}

TEST_F(SerialTest, WriteThatTakesNothingEndsWithConnectionClosed) {
  Pty pty;
  auto sys = std::make_shared<ScriptedSys>();
  sys->write_zero = true;
  auto handle = open_ok(pty.path, "", options_with(sys));
  ASSERT_TRUE(handle);
  const SizeResult n = run(handle->write(bytes_of("abc")));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), CoreErrorKind::ConnectionClosed);
  // Zero bytes taken is treated as a closed connection rather than retried.
  EXPECT_EQ(n.error().to_string(), "connection closed: serial write returned 0 bytes");
  EXPECT_EQ(handle->stats().errors, 1u);
  EXPECT_EQ(handle->stats().tx_packets, 0u);
}

TEST_F(SerialTest, FailedDrainAtCloseKeepsThePortAndSaysFlushOnClose) {
  Pty pty;
  auto sys = std::make_shared<ScriptedSys>();
  sys->drain_error = EIO;
  auto handle = open_ok(pty.path, "", options_with(sys));
  ASSERT_TRUE(handle);
  log::testing::CapturedLog log("nuvex_transport=info");
  // The drain that close runs first fails with the scripted EIO.
  const VoidResult closed = run(handle->close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(closed.error().to_string(), "I/O error: flush on close: " + base::os_error_text(EIO));
  // No closed line is logged when the drain fails.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(handle->stats().errors, 1u);
  // The failed close keeps the descriptor, so the path stays taken until the last reference to the
  // handle is dropped.
  EXPECT_FALSE(open(pty.path));  // still held until the handle is dropped
  handle.reset();
  EXPECT_TRUE(open(pty.path));
}

TEST_F(SerialTest, CloseDoesNotWaitForeverOnOutputThatNeverDrains) {
  Pty pty;
  auto sys = std::make_shared<ScriptedSys>();
  // The stuck drain is let go when the test ends, whatever happens, so the pool can join.
  struct Release {
    std::promise<void> promise;
    // Fulfils the promise on any exit from the test, an early ASSERT return included, so the stuck
    // drain ends and the pool can join.
    ~Release() { promise.set_value(); }
  } release;
  sys->drain_release = release.promise.get_future().share();
  SerialOpenOptions options = options_with(sys);
  // After 200ms close stops waiting for the drain.
  options.drain_timeout = 200ms;
  auto handle = open_ok(pty.path, "", options);
  ASSERT_TRUE(handle);

  log::testing::CapturedLog log("nuvex_transport=info");
  auto closed = spawn(handle->close());
  ASSERT_EQ(closed.wait_for(test_support::patience), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  // The drain timed out, so pending output was discarded.
  EXPECT_EQ(sys->calls(), (std::vector<std::string>{"drain", "discard"}));
  // A warning naming the 200ms, then the usual closed line.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0], HasSubstr(" WARN nuvex_transport::serial: serial output did not "
                                        "drain within 200ms; pending output discarded"));
  EXPECT_EQ(log.lines()[1], fmt::format(" INFO nuvex_transport::serial: serial port closed "
                                        "port_name=\"{}\"",
                                        pty.path));
  // The port is free again although the stuck drain still holds its descriptor.
  EXPECT_TRUE(open(pty.path));
}

TEST_F(SerialTest, InterruptLetsCloseAnswerBehindAWriteHeldByFlowControl) {
  Pty pty;
  SerialOpenOptions options;
  options.drain_timeout = 200ms;
  auto handle = open_ok(pty.path, "flow_control=Software", options);
  ASSERT_TRUE(handle);
  // The device end sends XOFF before anything is written.
  pty.write_master("\x13");  // XOFF: the device holds its output back

  // The write path's loop; the device stops taking bytes (XOFF, or its buffer fills, as
  // nobody reads the other end), and the write waits for room holding the port's lock.
  auto write_until_held = [](std::shared_ptr<SerialHandle> port) -> asio::awaitable<SizeResult> {
    const std::string chunk(4096, 'x');
    // Writes until one fails; the write that cannot finish holds the port's lock.
    for (;;) {
      SizeResult n = co_await port->write(bytes_of(chunk));
      if (!n) co_return n;
    }
  };
  auto held = spawn(write_until_held(handle));
  ASSERT_EQ(held.wait_for(test_support::quiet_window), std::future_status::timeout);
  auto closed = spawn(handle->close());
  // close queues behind the held write and cannot finish either.
  ASSERT_EQ(closed.wait_for(test_support::quiet_window),
            std::future_status::timeout);  // stuck behind the write

  // interrupt is called from the test thread without the lock and ends the held write with
  // Cancelled.
  handle->interrupt();  // from this thread, without the lock, as close's caller does
  ASSERT_EQ(held.wait_for(test_support::patience), std::future_status::ready);
  const SizeResult write = held.get();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), CoreErrorKind::Cancelled);
  // With the write gone, close gets the lock and succeeds.
  ASSERT_EQ(closed.wait_for(test_support::patience), std::future_status::ready);
  const VoidResult close = closed.get();
  EXPECT_TRUE(close) << close.error().to_string();
  EXPECT_TRUE(open(pty.path));  // released
}

TEST_F(SerialTest, InterruptEndsAPendingReadAndRefusesLaterOperations) {
  Pty pty;
  auto sys = std::make_shared<ScriptedSys>();
  auto handle = open_ok(pty.path, "read_timeout=0", options_with(sys));
  ASSERT_TRUE(handle);
  std::array<std::uint8_t, 16> buffer{};
  auto pending = spawn(handle->read(buffer));
  ASSERT_EQ(pending.wait_for(test_support::quiet_window), std::future_status::timeout);

  handle->interrupt();
  // A second interrupt changes nothing.
  handle->interrupt();  // a second call changes nothing
  ASSERT_EQ(pending.wait_for(test_support::patience), std::future_status::ready);
  const SizeResult read = pending.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), CoreErrorKind::Cancelled);

  // Later operations give up at once, before touching the device; data waiting stays put.
  pty.write_master("abc");
  // After an interrupt a read gives up at once, leaving "abc" unread.
  const SizeResult later_read = run(handle->read(buffer));
  ASSERT_FALSE(later_read);
  EXPECT_EQ(later_read.error().kind(), CoreErrorKind::Cancelled);
  const SizeResult later_write = run(handle->write(bytes_of("x")));
  ASSERT_FALSE(later_write);
  EXPECT_EQ(later_write.error().kind(), CoreErrorKind::Cancelled);
  EXPECT_FALSE(run(handle->set_rts(true)));
  // Nothing reached the descriptor calls, set_rts included, and no cancellation counted as an
  // error.
  EXPECT_TRUE(sys->calls().empty());
  EXPECT_EQ(handle->stats().errors, 0u);

  // close still succeeds after an interrupt and releases the port.
  EXPECT_TRUE(run(handle->close()));
  EXPECT_TRUE(open(pty.path));
}

}  // namespace
}  // namespace nuvex::transport
