/*
 * Tests the export_pcap command in three parts. read_pcap_export_args reads "path" first, then
 * "records", each record given either as an object or as a four-element array, with errors that
 * name the field, the value found and what was expected. to_capture_record maps a record's
 * milliseconds, direction and peer, and export_pcap writes a little-endian pcap file that
 * read_records parses back. Further tests cover creating missing folders, refusing targets that
 * are not regular files, failed writes that keep an earlier file, and long record lists.
 */
#include <nuvex/backend/pcap_export.hpp>

#include <nuvex/test_support/temp_dir.hpp>

#include <nuvex/core/io_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace nuvex::backend {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Renders an errno value the same way IoError does, so the expected messages match what the export
// reports.
std::string os(int errno_value) { return core::IoError::from_errno(errno_value).to_string(); }

// Reads four bytes little-endian by shifting from the highest address down: bytes D4 C3 B2 A1 give
// 0xA1B2C3D4.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

struct FileRecord {
  // The record header fields in file order: seconds, microseconds, included length and original
  // length.
  std::uint32_t sec, usec, incl, orig;
  std::string data;
};

// The records of a little-endian pcap file, after checking its global header.
std::vector<FileRecord> read_records(const std::string& file) {
  std::vector<FileRecord> out;
  // A pcap file starts with a 24-byte global header.
  EXPECT_GE(file.size(), 24U);
  if (file.size() < 24) return out;
  // Reading the magic number as little-endian confirms the byte order the file was written in.
  EXPECT_EQ(le32(file, 0), 0xA1B2C3D4U);
  EXPECT_EQ(le32(file, 16), 65535U);  // snaplen
  EXPECT_EQ(le32(file, 20), 147U);    // link type
  std::size_t at = 24;
  // Each record is a 16-byte header followed by incl bytes of data.
  while (at + 16 <= file.size()) {
    FileRecord r{le32(file, at), le32(file, at + 4), le32(file, at + 8), le32(file, at + 12), {}};
    // If incl runs past the end of the file, substr clamps and `at` moves beyond the size, which
    // fails the check after the loop.
    r.data = file.substr(at + 16, r.incl);
    at += 16 + r.incl;
    out.push_back(std::move(r));
  }
  // The check passes only when the last record ends exactly at the end of the file, with no
  // trailing bytes.
  EXPECT_EQ(at, file.size());
  return out;
}

// Gives "ok" on success so that successes and error texts compare in one EXPECT_EQ.
std::string read_error(const std::string& args) {
  auto result = read_pcap_export_args(args);
  return result ? "ok" : result.error();
}

TEST(PcapExportArgs, ObjectsAndArraysGiveTheSameRecords) {
  // Object fields may come in any order and unknown keys ("extra", "ignored") are skipped. The
  // array form is [atMs, dir, peer, bytes].
  auto args = read_pcap_export_args(R"({"records": [
      {"bytes": [1, 2], "peer": "10.0.0.1:7", "atMs": 1000, "dir": "send", "extra": {"x": [1]}},
      [1000, "send", null, [1, 2]],
      {"atMs": 5, "dir": "recv", "bytes": []}
    ], "path": "out.pcap", "ignored": [[[]]]})");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->path, "out.pcap");
  ASSERT_EQ(args->records.size(), 3U);
  EXPECT_EQ(args->records[0], (PcapRecord{1000, "send", "10.0.0.1:7", {1, 2}}));
  EXPECT_EQ(args->records[1], (PcapRecord{1000, "send", std::nullopt, {1, 2}}));
  EXPECT_EQ(args->records[2], (PcapRecord{5, "recv", std::nullopt, {}}));
}

TEST(PcapExportArgs, ReadingErrorsTable) {
  // Every case fails inside `records`, so every message starts with this prefix.
  const std::string prefix = "invalid args `records` for command `export_pcap`: ";
  struct Case {
    const char* records;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {R"([{"dir": "send", "bytes": []}])", "missing field `atMs`"},
      {R"([{"atMs": 1, "bytes": []}])", "missing field `dir`"},
      {R"([{"atMs": 1, "dir": "x"}])", "missing field `bytes`"},
      {R"([{"atMs": 1, "dir": "x", "dir": "y", "bytes": []}])", "duplicate field `dir`"},
      {R"([{"atMs": 1, "dir": "x", "bytes": [], "peer": null, "peer": "p"}])",
       "duplicate field `peer`"},
      {R"([{"atMs": -1, "dir": "x", "bytes": []}])",
       "invalid value: integer `-1`, expected uint64_t"},
      {R"([{"atMs": 1.5, "dir": "x", "bytes": []}])",
       "invalid type: floating point `1.5`, expected uint64_t"},
      {R"([{"atMs": 1e3, "dir": "x", "bytes": []}])",
       "invalid type: floating point `1000.0`, expected uint64_t"},
      {R"([{"atMs": 1, "dir": 2, "bytes": []}])", "invalid type: integer `2`, expected a string"},
      {R"([{"atMs": 1, "dir": "x", "peer": 3, "bytes": []}])",
       "invalid type: integer `3`, expected a string"},
      {R"([{"atMs": 1, "dir": "x", "bytes": [1, 256]}])",
       "invalid value: integer `256`, expected uint8_t"},
      {R"([{"atMs": 1, "dir": "x", "bytes": "ab"}])",
       R"(invalid type: string "ab", expected a sequence)"},
      {R"([{"atMs": 1, "dir": "x", "bytes": {}}])", "invalid type: map, expected a sequence"},
      {R"([[1, "send", null]])", "invalid length 3, expected struct PcapRecord with 4 elements"},
      {R"([[1, "send", null, [], 5]])",
       "invalid length 5, expected struct PcapRecord with 4 elements"},
      {R"([["send", [1, 2], 1000, null]])", R"(invalid type: string "send", expected uint64_t)"},
      {R"([7])", "invalid type: integer `7`, expected struct PcapRecord"},
      {R"([null])", "invalid type: null, expected struct PcapRecord"},
      // The first fault in list order wins.
      {R"([{"atMs": 1, "dir": "x", "bytes": []}, "bad", {"dir": 1}])",
       R"(invalid type: string "bad", expected struct PcapRecord)"},
      {R"({"a": 1})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  // Each case is wrapped with a valid path so that only the records decide the error.
  for (const Case& c : cases) {
    EXPECT_EQ(read_error(std::string(R"({"path": "p", "records": )") + c.records + "}"),
              prefix + c.detail)
        << c.records;
  }
}

// path is read first: with records also bad ([7]) the path error wins, and a top level that is not
// an object reports the path as missing.
TEST(PcapExportArgs, PathIsReadFirst) {
  EXPECT_EQ(read_error(R"({"records": 5})"),
            "invalid args `path` for command `export_pcap`: command export_pcap missing required "
            "key path");
  EXPECT_EQ(read_error(R"({"records": [7], "path": 1})"),
            "invalid args `path` for command `export_pcap`: invalid type: integer `1`, expected a "
            "string");
  EXPECT_EQ(read_error(R"({"path": {"a": "b"}})"),
            "invalid args `path` for command `export_pcap`: invalid type: map, expected a string");
  EXPECT_EQ(read_error(R"({"path": "p"})"),
            "invalid args `records` for command `export_pcap`: command export_pcap missing "
            "required key records");
  EXPECT_EQ(read_error(R"([1, 2])"),
            "invalid args `path` for command `export_pcap`: command export_pcap missing required "
            "key path");
  EXPECT_EQ(read_error(R"({"path": "p", "records": []})"), "ok");
}

TEST(PcapExport, WritesByteExactRecords) {
  TempDir dir;
  const std::string path = dir / "out.pcap";
  // 1000 bytes already in the file; the size check at the end proves the export replaced them.
  write_file(path, std::string(1000, 'z'));  // replaced, not appended to
  const std::vector<PcapRecord> records = {
      {1500, "send", "peer", {0x41, 0x42}},
      {2000, "Send", std::nullopt, {}},  // anything but "send" is received; the file is the same
      {1, "recv", std::nullopt, std::vector<std::uint8_t>(70000, 0x5A)},
  };
  ASSERT_TRUE(export_pcap(path, records));
  const auto file = read_file(path);
  const auto read = read_records(file);
  ASSERT_EQ(read.size(), 3U);
  // 1500 ms becomes 1 s plus 500000 µs.
  EXPECT_EQ(read[0].sec, 1U);
  EXPECT_EQ(read[0].usec, 500000U);
  EXPECT_EQ(read[0].incl, 2U);
  EXPECT_EQ(read[0].orig, 2U);
  EXPECT_EQ(read[0].data, "AB");
  EXPECT_EQ(read[1].sec, 2U);
  EXPECT_EQ(read[1].incl, 0U);
  EXPECT_EQ(read[1].orig, 0U);
  // 1 ms becomes 1000 µs.
  EXPECT_EQ(read[2].usec, 1000U);
  // 70000 bytes are cut to the 65535 snap length in the file, while orig keeps the true length.
  EXPECT_EQ(read[2].incl, 65535U);
  EXPECT_EQ(read[2].orig, 70000U);
  // 24 for the global header, then 16 + 2, 16 + 0 and 16 + 65535 for the three records.
  EXPECT_EQ(file.size(), 24U + 16 + 2 + 16 + 16 + 65535);
}

TEST(PcapExport, EmptyListWritesTheHeaderAlone) {
  TempDir dir;
  const auto path = dir / "new" / "folder" / "empty.pcap";  // missing folders are created
  ASSERT_TRUE(export_pcap(path, {}));
  EXPECT_EQ(read_file(path).size(), 24U);
}

TEST(PcapExport, DirectionMapping) {
  // Only the exact text "send" is outbound; case, empty text and trailing spaces all give inbound.
  EXPECT_EQ(to_capture_record({0, "send", std::nullopt, {}}).direction,
            capture::CaptureDirection::Outbound);
  for (const char* dir : {"Send", "recv", "", "send "}) {
    EXPECT_EQ(to_capture_record({0, dir, std::nullopt, {}}).direction,
              capture::CaptureDirection::Inbound)
        << dir;
  }
  const auto record = to_capture_record({1234567, "x", "p:1", {9}});
  // 1234567 ms splits into 1234 s and 567 ms, which is 567000000 ns.
  EXPECT_EQ(record.timestamp.seconds, 1234);
  EXPECT_EQ(record.timestamp.nanos, 567'000'000U);
  EXPECT_EQ(record.conversation, "p:1");
  EXPECT_FALSE(record.source);
  EXPECT_EQ(record.protocol, "debug-raw");
}

TEST(PcapExport, FailuresAreReportedNotSwallowed) {
  TempDir dir;
  // A regular file stands where a folder is needed, so creating the path fails with ENOTDIR.
  write_file(dir / "plain", "x");
  const std::string under_file = dir / "plain" / "sub" / "x.pcap";
  auto created = export_pcap(under_file, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(),
            "invalid request: create pcap '" + under_file + "' failed: " + os(ENOTDIR));
}

// Files may grow to `bytes` at most while it lives: a write past that fails with EFBIG, as a
// full disk fails one, instead of raising SIGXFSZ. Each test runs in a process of its own.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered and the hard limit is kept, so the destructor can raise it back
  // without privilege.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // std::signal returns the handler it replaces, which the destructor puts back.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

// A write that fails after the export has begun is an error, and the capture that was there
// before stays whole, with no temporary file left beside it.
TEST(PcapExport, AFailedWriteKeepsThePreviousCapture) {
  TempDir dir;
  const std::string path = dir / "cap.pcap";
  // The first export is small enough to write in full and gives the capture that must survive.
  ASSERT_TRUE(export_pcap(path, {{1, "send", std::nullopt, std::vector<std::uint8_t>(700, 7)}}));
  const std::string before = read_file(path);
  // Held in an optional so the result outlives the scope in which the size limit applies.
  std::optional<Expected<void, std::string>> written;
  {
    // The 4096-byte limit is far below the 60000-byte record, so the write fails after the export
    // has started.
    FileSizeLimit limit(4096);
    written = export_pcap(path, {{2, "send", std::nullopt, std::vector<std::uint8_t>(60000, 1)}});
  }
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error(), "invalid request: write pcap '" + path + "' failed: " + os(EFBIG));
  EXPECT_EQ(read_file(path), before);
  // Only cap.pcap remains: the failed export left no temporary file behind.
  EXPECT_EQ(test_support::folder_names(dir.path()), std::vector<std::string>{"cap.pcap"});
}

// What write_text_file refuses, the export refuses with the same words, before anything is
// written: a device node (the export wrote into it), a FIFO, a folder, a NUL byte. A symbolic
// link is replaced by the capture, and the file it pointed to stays untouched.
TEST(PcapExport, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Creating a character device needs root; the streamed message says so when the test fails.
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0)
      << "needs root, as CI runs";
  std::filesystem::create_directory(dir / "folder");
  // The NUL byte sits inside the path, which a C path string could not carry.
  const std::string nul_path = (dir / "x.pcap").string() + std::string(1, '\0') + ".pcap";
  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"/dev/full", "not a regular file (character device)"},
      {dir / "null", "not a regular file (character device)"},
      {dir / "fifo", "not a regular file (FIFO)"},
      {dir / "folder", os(EISDIR)},
      {nul_path, "path contains a NUL byte"},
  };
  const std::vector<PcapRecord> records = {{1, "send", std::nullopt, {1, 2, 3}}};
  for (const Case& c : cases) {
    auto result = export_pcap(c.path, records);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), "invalid request: create pcap '" + c.path + "' failed: " + c.why);
  }
  // The refused exports created nothing new in the folder.
  EXPECT_EQ(test_support::folder_names(dir.path()),
            (std::vector<std::string>{"fifo", "folder", "null"}));

  TempDir outside;
  write_file(outside / "victim", "keep");
  // The link in the test folder points at a file in another folder, which must stay unchanged.
  std::filesystem::create_symlink(outside / "victim", dir / "link.pcap");
  ASSERT_TRUE(export_pcap(dir / "link.pcap", records));
  EXPECT_EQ(read_file(outside / "victim"), "keep");
  // The link itself is replaced by a regular file that holds the capture.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.pcap"));
  EXPECT_EQ(read_records(read_file(dir / "link.pcap")).size(), 1U);
}

// Far more records than the writer's queue holds: none may be lost.
TEST(PcapExport, LongListLosesNoRecord) {
  TempDir dir;
  std::vector<PcapRecord> records;
  records.reserve(20000);
  for (std::uint64_t i = 0; i < 20000; ++i) {
    // Each record's atMs is its index, and its two bytes are the index's low and next byte.
    records.push_back({i,
                       "send",
                       std::nullopt,
                       {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}});
  }
  ASSERT_TRUE(export_pcap(dir / "many.pcap", records));
  const auto read = read_records(read_file(dir / "many.pcap"));
  ASSERT_EQ(read.size(), records.size());
  // A stride of 997 samples about 21 records spread over the list. With atMs = i, usec is i % 1000
  // × 1000, and the first data byte is the low byte of i.
  for (std::size_t i = 0; i < read.size(); i += 997) {
    EXPECT_EQ(read[i].usec, i % 1000 * 1000);
    EXPECT_EQ(static_cast<std::uint8_t>(read[i].data[0]), static_cast<std::uint8_t>(i));
  }
}

}  // namespace
}  // namespace nuvex::backend
