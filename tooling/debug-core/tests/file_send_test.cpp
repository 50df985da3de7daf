// File send: progress sequences, pauses, cancel, close, refused starts and failing files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <nuvex/test_support/temp_dir.hpp>

#include "sends_test_support.hpp"

namespace nuvex::debug_core {
namespace {

using namespace std::chrono_literals;

// A pause long enough that a test always lands in it.
constexpr std::uint64_t long_pause_ms = 60'000;

class FileSendTest : public SendFixture {
 protected:
  // A file of `size` bytes (0, 1, 2, ... mod 251) in the test's directory.
  std::string make_file(const std::string& name, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    contents_[path] = bytes;
    return path;
  }

  // The events of one send up to and including its last one.
  std::vector<std::string> events_to_the_end() {
    std::vector<std::string> seen;
    for (;;) {
      const ProgressEvent event = next_progress();
      seen.push_back(describe(event));
      if (event.message == no_event) return seen;
      EXPECT_EQ(event.channel_id, 1u);
      if (event.status != ProgressStatus::Running || seen.size() > 64) return seen;
    }
  }

  test_support::TempDir temp_{"nuvex_file_send"};
  const std::string dir_ = temp_.path().string();
  std::map<std::string, std::vector<std::uint8_t>> contents_;
};

TEST_F(FileSendTest, ProgressFollowsEveryChunkThenOneLastEvent) {
  constexpr std::size_t mib = std::size_t{1024} * 1024;
  struct Case {
    std::size_t size;
    std::uint64_t chunk;
    std::uint64_t interval_ms;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {10, 4, 0, {"running 4/10", "running 8/10", "running 10/10", "done 10/10"}},
      {10, 4, 50, {"running 4/10", "running 8/10", "running 10/10", "done 10/10"}},
      {0, 4, 0, {"done 0/0"}},
      // One read never exceeds 2 MiB, whatever the chunk size (also the largest one).
      {5 * mib,
       4 * mib,
       0,
       {"running 2097152/5242880", "running 4194304/5242880", "running 5242880/5242880",
        "done 5242880/5242880"}},
      {10, UINT64_MAX, 0, {"running 10/10", "done 10/10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.size << " bytes, chunk " << c.chunk << ", pause " << c.interval_ms);
    TcpSink sink;
    open_to(1, sink);
    auto tx = manager_->subscribe_tx();
    const std::string path = make_file("data", c.size);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(manager_->start_file_send(1, path, c.chunk, c.interval_ms, std::nullopt)));
    EXPECT_EQ(events_to_the_end(), c.events);
    // A pause follows every chunk but the last.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(c.interval_ms *
                                        (c.events.size() >= 2 ? c.events.size() - 2 : 0)));
    ASSERT_TRUE(sink.wait_bytes(c.size));
    EXPECT_TRUE(sink.bytes() == contents_[path]);
    if (c.size == 10 && c.chunk == 4) {
      for (const std::size_t expected : {4u, 4u, 2u}) {
        auto event = run(tx.recv());
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)->bytes.size(), expected);
      }
    }
    ASSERT_TRUE(run(manager_->close(1)));
  }
}

TEST_F(FileSendTest, RefusedStartsAnswerInOrder) {
  TcpSink sink;
  open_to(1, sink);
  const std::string file = make_file("plain", 3);
  struct Case {
    core::ChannelId id;
    std::string path;
    std::uint64_t chunk;
    std::string error;
  };
  const Case cases[] = {
      {9, "/nonexistent/x", 0, "invalid request: chunk_size must be >= 1"},
      {9, "/nonexistent/x", 4, "channel 9 is not open"},
      {1, dir_ + "/missing", 4,
       "invalid request: read file '" + dir_ + "/missing' failed: " + base::os_error_text(ENOENT)},
      {1, file + "/below", 4,
       "invalid request: read file '" + file + "/below' failed: " + base::os_error_text(ENOTDIR)},
      // The system would read the path only up to the NUL, that is the plain file.
      {1, file + std::string(1, '\0') + "x", 4,
       "invalid request: read file '" + file + std::string(1, '\0') +
           "x' failed: path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    const ManagerResult result =
        run(manager_->start_file_send(c.id, c.path, c.chunk, 0, std::nullopt));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  EXPECT_TRUE(no_progress_for_a_while());
  run(manager_->cancel_file_send(1));  // none running: nothing happens
  run(manager_->cancel_file_send(9));
}

TEST_F(FileSendTest, DirectoryStartsThenEndsWithTheReadError) {
  TcpSink sink;
  open_to(1, sink);
  struct stat info{};
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  ASSERT_TRUE(run(manager_->start_file_send(1, dir_, 4, 0, std::nullopt)));
  EXPECT_EQ(events_to_the_end(),
            std::vector<std::string>{"error 0/" + std::to_string(info.st_size) +
                                     ": invalid request: read file '" + dir_ +
                                     "' failed: " + base::os_error_text(EISDIR)});
}

// Opening a FIFO nobody writes must not hold a blocking thread for ever: it reads as empty.
TEST_F(FileSendTest, FifoWithoutWriterEndsAsAnEmptyFile) {
  TcpSink sink;
  open_to(1, sink);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(run(manager_->start_file_send(1, fifo, 4, 0, std::nullopt)));
  EXPECT_EQ(events_to_the_end(), std::vector<std::string>{"done 0/0"});
}

TEST_F(FileSendTest, WriteFailureEndsWithItsError) {
  const ManagerResult opened = run(manager_->open(1, core::ChannelKind::Udp, "udp://127.0.0.1:0"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(run(manager_->start_file_send(1, make_file("data", 10), 4, 0, std::nullopt)));
  EXPECT_EQ(events_to_the_end(),
            std::vector<std::string>{"error 0/10: no send target: configure a default peer or "
                                     "wait for an incoming datagram"});
}

// Also a regression: a huge pause overflowed into none at all.
TEST_F(FileSendTest, CancelDuringAHugePauseGivesCancelled) {
  TcpSink sink;
  open_to(1, sink);
  ASSERT_TRUE(run(manager_->start_file_send(1, make_file("data", 10), 4, std::uint64_t{1} << 58,
                                            std::nullopt)));
  EXPECT_EQ(describe(next_progress()), "running 4/10");
  run(manager_->cancel_file_send(1));
  EXPECT_EQ(describe(next_progress()), "cancelled 4/10");
  EXPECT_TRUE(sink.wait_bytes(4));
}

// Regression: close cancelled the token before it closed the gate, so a send woken in its pause
// by the token could publish "cancelled" after the close. Several rounds, as the race is narrow.
TEST_F(FileSendTest, CloseDuringAPauseStopsWithoutALastEvent) {
  const std::string path = make_file("data", 10);
  for (int round = 0; round < 8; ++round) {
    TcpSink sink;
    open_to(1, sink);
    ASSERT_TRUE(run(manager_->start_file_send(1, path, 4, long_pause_ms, std::nullopt)));
    EXPECT_EQ(describe(next_progress()), "running 4/10") << "round " << round;
    ASSERT_TRUE(run(manager_->close(1)));
    EXPECT_TRUE(no_progress_for_a_while()) << "round " << round;
    EXPECT_TRUE(sink.wait_eof());
    EXPECT_EQ(sink.bytes().size(), 4u);
  }
}

TEST_F(FileSendTest, CloseDuringAStalledWriteEndsWithoutAnyEvent) {
  TcpSink sink(64 * 1024);
  sink.set_reading(false);
  open_to(1, sink, "send_buffer=65536");
  ASSERT_TRUE(run(manager_->start_file_send(1, make_file("data", std::size_t{4} * 1024 * 1024),
                                            std::uint64_t{1024} * 1024, 0, std::nullopt)));
  // The first chunk's write has begun and is stuck: far more than the socket buffers hold.
  ASSERT_TRUE(wait_until([&] { return sink.unread() > 0; }));
  ASSERT_TRUE(run(manager_->close(1)));
  sink.set_reading(true);
  EXPECT_TRUE(no_progress_for_a_while());
}

TEST_F(FileSendTest, SecondStartCancelsTheFirst) {
  TcpSink sink;
  open_to(1, sink);
  ASSERT_TRUE(
      run(manager_->start_file_send(1, make_file("first", 10), 4, long_pause_ms, std::nullopt)));
  EXPECT_EQ(describe(next_progress()), "running 4/10");
  ASSERT_TRUE(run(manager_->start_file_send(1, make_file("second", 6), 4, 0, std::nullopt)));
  std::vector<std::string> first, second;
  while (first.size() < 1 || second.size() < 3) {
    const ProgressEvent event = next_progress();
    if (event.message == no_event) break;
    (event.total_bytes == 10 ? first : second).push_back(describe(event));
  }
  EXPECT_EQ(first, std::vector<std::string>{"cancelled 4/10"});
  EXPECT_EQ(second, (std::vector<std::string>{"running 4/6", "running 6/6", "done 6/6"}));
}

// Regression: two starts that interleaved dropped one entry without cancelling it, so that
// send paused on with nothing left to cancel it.
TEST_F(FileSendTest, InterleavedStartsLeaveNoStraySend) {
  TcpSink sink;
  open_to(1, sink);
  const std::string path = make_file("data", 10);
  constexpr int starts = 8;
  std::vector<std::future<ManagerResult>> answers;
  answers.reserve(starts);
  for (int n = 0; n < starts; ++n) {
    answers.push_back(std::async(std::launch::async, [&] {
      return run(manager_->start_file_send(1, path, 4, long_pause_ms, std::nullopt));
    }));
  }
  for (auto& answer : answers) ASSERT_TRUE(answer.get());
  run(manager_->cancel_file_send(1));
  int last_events = 0;
  while (last_events < starts) {
    const ProgressEvent event = next_progress();
    if (event.message == no_event) break;
    if (event.status != ProgressStatus::Running) {
      EXPECT_EQ(event.status, ProgressStatus::Cancelled);
      ++last_events;
    }
  }
  EXPECT_EQ(last_events, starts);
}

}  // namespace
}  // namespace nuvex::debug_core
