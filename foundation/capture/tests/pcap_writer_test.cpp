/*
 * Exercises PcapWriter end to end on real files, a pipe and /dev/full. Tests queue records with
 * write_record, which may drop them, or with write_record_blocking, which waits for room. A worker
 * writes the queue out, and flush, close or destruction bring the records into the file. The file
 * is then compared byte for byte or parsed with read_pcap_records, covering rotation, creation and
 * write errors, and a full queue.
 */
#include <nuvex/capture/pcap_writer.hpp>

#include <nuvex/test_support/fd.hpp>
#include <nuvex/test_support/temp_dir.hpp>
#include <nuvex/test_support/waits.hpp>

#include "pcap_reader.hpp"

#include <nuvex/log/log.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace nuvex::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::read_bytes;
using test_support::TempDir;

// The file holds only pcap headers and payload bytes, so the conversation and protocol set here
// never appear in the expected bytes.
CaptureRecord make_record(CaptureTimestamp timestamp, const Bytes& bytes) {
  CaptureRecord record;
  record.conversation = "127.0.0.1:9000";
  record.timestamp = timestamp;
  record.payload = CapturePayload::copy_of(bytes);
  record.protocol = "debug-raw";
  return record;
}

// A payload whose bytes tell records apart.
Bytes numbered(std::uint32_t n, std::size_t size = 4) {
  // Stores n lowest byte first in the first four bytes and leaves the rest zero; a size under 4
  // keeps only the low bytes, e.g. numbered(0x0102, 2) is {0x02, 0x01}.
  Bytes bytes(size, 0);
  for (std::size_t i = 0; i < size && i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return bytes;
}

std::unique_ptr<PcapWriter> open_writer(const std::filesystem::path& path,
                                        const PcapOptions& options = {}) {
  // EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning void;
  // callers ASSERT on the returned pointer instead.
  auto writer = PcapWriter::create(path, options);
  EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().to_string());
  return writer ? std::move(writer).value() : nullptr;
}

// The global header that default options produce: snaplen 65535 and link type 147, the same bytes
// the format test expects.
const Bytes kHeader = {0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x93, 0x00, 0x00, 0x00};

TEST(PcapWriter, CloseWithoutRecordsLeavesOnlyTheHeaderAndActsOnce) {
  TempDir dir;
  auto writer = open_writer(dir / "empty.pcap");
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->close().has_value());
  EXPECT_EQ(read_bytes(dir / "empty.pcap"), kHeader);

  // A second close succeeds and does nothing; a record after close is refused, and flush then adds
  // nothing to the file.
  EXPECT_TRUE(writer->close().has_value());
  EXPECT_FALSE(writer->write_record(make_record({1, 0}, {1})));
  writer->flush();
  EXPECT_EQ(read_bytes(dir / "empty.pcap"), kHeader);
}

TEST(PcapWriter, WritesRecordsByteExact) {
  TempDir dir;
  auto writer = open_writer(dir / "cap.pcap");
  ASSERT_TRUE(writer);
  // A period of 251 divides no power of two, so a chunk written at a shifted offset would not
  // match.
  Bytes big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<std::uint8_t>(i % 251);
  }
  // A plain record, an empty payload, a time before the epoch, and 70,000 bytes that the 65535
  // snaplen cuts.
  writer->write_record(make_record({1, 500'000'000}, {0x01, 0x02, 0x03}));
  writer->write_record(make_record({7, 0}, {}));
  writer->write_record(make_record({-1, 250'000'000}, {0xee}));
  writer->write_record(make_record({3, 4'000}, big));
  ASSERT_TRUE(writer->close().has_value());

  Bytes expected = kHeader;
  // clang-format off: each comment closes the record it names
  const Bytes small_records = {
      0x01, 0, 0, 0, 0x20, 0xa1, 0x07, 0, 0x03, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0x02, 0x03,
      0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // empty payload: header alone
      0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0xee,  // before the epoch
      0x03, 0, 0, 0, 0x04, 0, 0, 0, 0xff, 0xff, 0, 0, 0x70, 0x11, 0x01, 0};  // 65535 of 70000
  // clang-format on
  expected.insert(expected.end(), small_records.begin(), small_records.end());
  // Only the first 65535 bytes of the big payload are stored, while its header keeps the full
  // length.
  expected.insert(expected.end(), big.begin(), big.begin() + 65535);
  EXPECT_EQ(read_bytes(dir / "cap.pcap"), expected);
}

// Small payloads are copied into the buffer and large ones written from where they lie; the
// file must still hold every record whole and in order.
TEST(PcapWriter, MixedSizesKeepTheirOrder) {
  TempDir dir;
  auto writer = open_writer(dir / "cap.pcap");
  ASSERT_TRUE(writer);
  // Neighbouring sizes such as 511/512 and 8175/8176 put records on both sides of nearby lengths,
  // and 65535 and 70000 meet the snaplen; 20 rounds of these 11 sizes give 220 records.
  const std::size_t sizes[] = {0, 1, 511, 512, 8175, 8176, 8192, 9000, 65535, 70000, 16};
  std::vector<Bytes> expected;
  for (std::uint32_t round = 0; round < 20; ++round) {
    for (std::size_t size : sizes) {
      Bytes payload(size);
      for (std::size_t i = 0; i < size; ++i) {
        // Mixing in the round and the size makes each record's bytes differ from its neighbours'.
        payload[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(round) * 13 + size);
      }
      writer->write_record(make_record({round, 0}, payload));
      // What the reader gets back is cut to the 65535 snaplen.
      payload.resize(std::min<std::size_t>(size, 65535));
      expected.push_back(std::move(payload));
    }
  }
  ASSERT_TRUE(writer->close().has_value());
  const auto records = read_pcap_records(read_bytes(dir / "cap.pcap"));
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // ASSERT stops at the first bad record instead of reporting every later one as well.
    ASSERT_EQ(records[i].data, expected[i]) << "record " << i;
  }
}

TEST(PcapWriter, CreateMakesMissingFoldersAndReplacesAnExistingFile) {
  TempDir dir;
  const auto path = dir / "a/b/c/cap.pcap";
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, "old content that must go");
  auto writer = open_writer(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->close().has_value());
  // Nothing of the old text survives; the file holds just the 24-byte header.
  EXPECT_EQ(read_bytes(path), kHeader);
}

TEST(PcapWriter, CreateFailsWithTheOperatingSystemError) {
  TempDir dir;
  test_support::write_file(dir / "plain", "x");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::filesystem::path path;
    int errno_value;
  };
  // The errno comes back through os_code: a file as parent or as any ancestor gives ENOTDIR, and a
  // folder as the target gives EISDIR.
  const Case cases[] = {
      {dir / "plain/cap.pcap", ENOTDIR},      // parent is a file
      {dir / "plain/sub/cap.pcap", ENOTDIR},  // an ancestor is a file
      {dir / "folder", EISDIR},               // the path is a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto writer = PcapWriter::create(c.path, {});
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().os_code(), c.errno_value) << writer.error().to_string();
  }
}

TEST(PcapWriter, FlushPutsQueuedRecordsIntoTheFile) {
  TempDir dir;
  auto writer = open_writer(dir / "cap.pcap");
  ASSERT_TRUE(writer);
  for (std::uint32_t i = 0; i < 3; ++i) {
    writer->write_record(make_record({i, 0}, numbered(i, 10)));
  }
  writer->flush();
  // flush returns only once the queued records are in the file: 24 + 3 × (16 + 10) = 102 bytes.
  EXPECT_EQ(read_bytes(dir / "cap.pcap").size(), 24u + 3 * (16 + 10));
  ASSERT_TRUE(writer->close().has_value());
}

TEST(PcapWriter, DestroyedWithoutCloseStillWritesEveryQueuedRecord) {
  TempDir dir;
  const auto path = dir / "cap.pcap";
  {
    auto writer = open_writer(path);
    ASSERT_TRUE(writer);
    for (std::uint32_t i = 0; i < 100; ++i) {
      writer->write_record(make_record({i, 0}, numbered(i)));
    }
  }
  // Destruction without close must still drain the queue, and the bytes may land after the writer
  // is gone, hence waiting for 24 + 100 × (16 + 4) = 2024 bytes.
  const std::size_t expected_size = 24 + 100 * (16 + 4);
  ASSERT_TRUE(test_support::wait_until([&] { return read_bytes(path).size() == expected_size; }));
  const auto records = read_pcap_records(read_bytes(path));
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records[99].data, numbered(99));
}

// Sizes of every file written, base first, and the payload sizes each file holds.
struct RotationCase {
  // Label for SCOPED_TRACE.
  const char* name;
  // Payload sizes in write order; all stay under the snaplen, so each incl_len read back equals
  // its payload size.
  std::vector<std::size_t> payloads;
  // Payload sizes per file, the base file first and then cap_1.pcap, cap_2.pcap and so on; {} is a
  // file holding only its header.
  std::vector<std::vector<std::size_t>> files;
};

TEST(PcapWriter, RotationBySize) {
  // With a 100-byte limit, a record rotates when the current file plus its 16-byte header and
  // payload would pass 100. For "small after oversized", 10 gives 24 + 26 = 50. The 200 would
  // reach 266, so it moves to cap_1 at 24 + 216 = 240. The next 10 rotates again to cap_2 at 50,
  // and the last 10 fits at 76.
  const RotationCase cases[] = {
      {"under the limit", {20, 20}, {{20, 20}}},            // 24 + 36 + 36 = 96
      {"exactly the limit does not rotate", {60}, {{60}}},  // 24 + 76 = 100
      {"one byte over rotates", {30, 31}, {{30}, {31}}},    // 24 + 46 + 47 = 117
      {"new file counts its own header", {60, 60, 60}, {{60}, {60}, {60}}},
      {"oversized records get a file each", {200, 200}, {{}, {200}, {200}}},
      {"small after oversized", {10, 200, 10, 10}, {{10}, {200}, {10, 10}}},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PcapOptions options;
    options.rotate = true;
    options.max_file_bytes = 100;
    auto writer = open_writer(dir / "cap.pcap", options);
    ASSERT_TRUE(writer);
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      const auto index = static_cast<std::uint32_t>(i);
      writer->write_record(make_record({1, 0}, numbered(index, c.payloads[i])));
    }
    ASSERT_TRUE(writer->close().has_value());

    std::vector<std::vector<std::size_t>> files;
    // Walks the base file and then cap_1.pcap, cap_2.pcap, ... until the first name that does not
    // exist.
    for (std::uint32_t index = 0;; ++index) {
      const auto path = index == 0 ? dir / "cap.pcap" : dir / fmt::format("cap_{}.pcap", index);
      if (!std::filesystem::exists(path)) {
        break;
      }
      std::vector<std::size_t> sizes;
      for (const auto& record : read_pcap_records(read_bytes(path))) {
        sizes.push_back(record.incl_len);
      }
      files.push_back(sizes);
    }
    EXPECT_EQ(files, c.files);
  }
}

TEST(PcapWriter, RotatedFileThatCannotBeCreatedKeepsTheCurrentFile) {
  TempDir dir;
  // A folder under the first rotated name makes creating that file fail with EISDIR.
  std::filesystem::create_directory(dir / "cap_1.pcap");  // takes the first rotated name
  nuvex::log::testing::CapturedLog log{"trace"};
  PcapOptions options;
  options.rotate = true;
  options.max_file_bytes = 100;
  auto writer = open_writer(dir / "cap.pcap", options);
  ASSERT_TRUE(writer);
  // Each 60-byte record fills the 100-byte limit alone (24 + 76). The second and third therefore
  // each try to rotate, fail, and go to cap.pcap, giving two warnings and three records in the
  // base file.
  for (std::uint32_t i = 0; i < 3; ++i) {
    writer->write_record(make_record({1, 0}, numbered(i, 60)));
  }
  ASSERT_TRUE(writer->close().has_value());

  EXPECT_EQ(read_pcap_records(read_bytes(dir / "cap.pcap")).size(), 3u);
  const std::string warning = fmt::format(
      " WARN nuvex_capture::pcap: pcap: failed to create rotated file path=\"{}\" "
      "error=Is a directory (os error 21)",
      (dir / "cap_1.pcap").string());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{warning, warning}));
  // The failed name is tried again rather than skipped, so cap_2.pcap never appears.
  EXPECT_FALSE(std::filesystem::exists(dir / "cap_2.pcap"));
}

TEST(PcapWriter, WriteErrorIsReportedByClose) {
  struct Case {
    const char* name;
    std::size_t records;
    std::size_t warnings;  // one for the failed write; later records are not attempted
  };
  // 1000 records of 16 + 100 bytes make 116,000 bytes before close; with no records, only the
  // header is pending when close flushes.
  const Case cases[] = {{"header only, fails at the final flush", 0, 0},
                        {"records fill the buffer", 1000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nuvex::log::testing::CapturedLog log{"trace"};
    // Opening /dev/full succeeds but every write to it fails with ENOSPC, so create works and the
    // error surfaces later.
    auto writer = open_writer("/dev/full");
    ASSERT_TRUE(writer);
    for (std::uint32_t i = 0; i < c.records; ++i) {
      // The blocking call keeps a full queue from dropping records, so each case reaches the write
      // failure the same way.
      writer->write_record_blocking(make_record({1, 0}, numbered(i, 100)));
    }
    const auto closed = writer->close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().os_code(), ENOSPC);
    // close returns the write error itself; the header-only case logs no warning.
    EXPECT_EQ(closed.error().to_string(), "No space left on device (os error 28)");
    const std::string warning =
        " WARN nuvex_capture::pcap: pcap: failed to write packet record "
        "error=No space left on device (os error 28)";
    EXPECT_EQ(log.lines(), std::vector<std::string>(c.warnings, warning));
  }
}

// A tiny queue makes the sender wait for room over and over, racing the worker each time.
TEST(PcapWriter, BlockingEnqueueThroughATinyQueueLosesNothing) {
  TempDir dir;
  PcapOptions options;
  options.queue_capacity = 3;
  auto writer = open_writer(dir / "cap.pcap", options);
  ASSERT_TRUE(writer);
  // Records of varied sizes, so the worker's pace keeps shifting against the sender's.
  const std::uint32_t count = 6000;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Sizes cycle through 4, 9004, … 54,004 bytes (4 + (i mod 7) × 9000), all under the snaplen,
    // so every payload comes back whole.
    ASSERT_TRUE(writer->write_record_blocking(make_record({i, 0}, numbered(i, 4 + i % 7 * 9000))));
  }
  ASSERT_TRUE(writer->close().has_value());
  const auto records = read_pcap_records(read_bytes(dir / "cap.pcap"));
  ASSERT_EQ(records.size(), count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(records[i].data, numbered(i, 4 + i % 7 * 9000)) << "record " << i;
  }
}

// The worker stalls on a pipe nobody reads yet, so the queue fills up deterministically.
TEST(PcapWriter, FullQueueDropsRecordsAndBlockingEnqueueWaitsForRoom) {
  int fds[2];
  // F_SETPIPE_SZ (Linux) shrinks the pipe to 4096 bytes, so one large record blocks the worker's
  // write.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const test_support::Fd read_end(fds[0]);
  test_support::Fd write_end(fds[1]);
  ASSERT_GE(::fcntl(read_end.get(), F_SETPIPE_SZ, 4096), 0);
  // Opening /proc/self/fd/N gives the writer its own descriptor on the same pipe.
  auto writer = open_writer(fmt::format("/proc/self/fd/{}", write_end.get()));
  write_end.reset();  // the writer holds its own descriptor; EOF comes when it closes it
  ASSERT_TRUE(writer);
  nuvex::log::testing::CapturedLog log{"trace"};

  // Far more than the pipe holds: the worker blocks inside this record's write.
  const Bytes stall(65535, 0xaa);
  // 65535 bytes cannot fit the 4096-byte pipe, so the worker stays inside this write until the
  // reader thread starts.
  ASSERT_TRUE(writer->write_record(make_record({1, 0}, stall)));
  // Bytes in the pipe show the worker has taken the stalling record off the queue before the queue
  // is filled.
  ASSERT_TRUE(test_support::wait_until([&] {
    int queued_bytes = 0;
    return ::ioctl(read_end.get(), FIONREAD, &queued_bytes) == 0 && queued_bytes > 0;
  }));

  // While the worker is stuck, the queue of default options accepts 8192 records and refuses the
  // next three.
  const std::uint32_t capacity = 8192;
  for (std::uint32_t i = 0; i < capacity; ++i) {
    ASSERT_TRUE(writer->write_record(make_record({2, 0}, numbered(i))));
  }
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(writer->write_record(make_record({3, 0}, numbered(0xdead))));
  }
  EXPECT_TRUE(log.lines().empty());  // dropped without a message

  std::atomic<bool> blocking_done{false};
  std::thread blocking([&] {
    EXPECT_TRUE(writer->write_record_blocking(make_record({4, 0}, numbered(0xbeef))));
    blocking_done = true;
  });
  std::this_thread::sleep_for(test_support::quiet_window);
  // After the quiet window the blocking call must still be waiting.
  EXPECT_FALSE(blocking_done.load());  // still no room: it waits instead of dropping

  Bytes file;
  // Draining the pipe lets the worker finish the stalling record and free room; read returns 0
  // only once the writer has closed its descriptor.
  std::thread reader([&] {
    std::uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(read_end.get(), chunk, sizeof chunk)) > 0) {
      file.insert(file.end(), chunk, chunk + n);
    }
  });
  blocking.join();
  EXPECT_TRUE(blocking_done.load());
  // close comes after the blocking record is queued and before the reader join, since the reader's
  // EOF needs the writer's descriptor closed.
  EXPECT_TRUE(writer->close().has_value());
  reader.join();

  const auto records = read_pcap_records(file);
  // The stalling record, the 8192 queued ones and the blocking one; the three refused records are
  // absent.
  ASSERT_EQ(records.size(), 1 + capacity + 1);
  EXPECT_EQ(records.front().data, stall);
  for (std::uint32_t i = 0; i < capacity; ++i) {
    ASSERT_EQ(records[1 + i].data, numbered(i)) << "record " << i;
  }
  EXPECT_EQ(records.back().data, numbered(0xbeef));
}

}  // namespace
}  // namespace nuvex::capture
