#include <nuvex/backend/text_files.hpp>

#include <nuvex/test_support/temp_dir.hpp>

#include <nuvex/core/io_error.hpp>
#include <nuvex/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace nuvex::backend {
namespace {

using test_support::folder_names;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::string os(int errno_value) { return core::IoError::from_errno(errno_value).to_string(); }

TEST(TextFiles, PreferredTemporaryPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"folder/project.json", "folder/project.tmp"},
      {"folder/log", "folder/log.tmp"},
      {"folder/.config", "folder/.config.tmp"},
      {"folder/a.b.json", "folder/a.b.tmp"},
      {"folder/b.tmp", "folder/b.tmp"},
      {"folder/..", "folder/.."},
      {"", ""},
  };
  for (const auto& [target, temp] : cases) EXPECT_EQ(preferred_temp_path(target), temp) << target;
}

TEST(TextFiles, WriteReplacesTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "a.json";
  ASSERT_TRUE(write_text_file_now(target, "x"));
  EXPECT_EQ(read_file(target), "x");
  ASSERT_TRUE(write_text_file_now(target, ""));  // empty content: an empty file
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"a.json"});
}

// A target whose own name is the preferred temporary name keeps its old content until the
// new one is complete; it is never written in place.
TEST(TextFiles, TargetNamedLikeItsTemporaryFileIsReplacedWhole) {
  TempDir dir;
  const std::string target = dir / "b.tmp";
  write_file(target, "old");
  ASSERT_TRUE(write_text_file_now(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"b.tmp"});
}

TEST(TextFiles, UnrelatedFileWithTheTemporaryNameIsNotClobbered) {
  TempDir dir;
  write_file(dir / "c.tmp", "someone else's");
  ASSERT_TRUE(write_text_file_now(dir / "c.json", "mine"));
  EXPECT_EQ(read_file(dir / "c.tmp"), "someone else's");
  EXPECT_EQ(read_file(dir / "c.json"), "mine");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"c.json", "c.tmp"}));
}

// A symbolic link at the temporary name is not followed: its target stays untouched.
TEST(TextFiles, SymlinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "d.tmp");
  ASSERT_TRUE(write_text_file_now(dir / "d.json", "data"));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_EQ(read_file(dir / "d.json"), "data");
}

// A long file name whose temporary name would be longer than the file system takes: the
// temporary file gets a shorter name in the same folder, and none is left behind.
TEST(TextFiles, LongNamesGetATemporaryNameThatFits) {
  struct Case {
    std::string name;
    bool preferred_taken;  // someone else's file holds the preferred temporary name
  };
  const std::vector<Case> cases = {
      {std::string(252, 'n'), false},
      {std::string(255, 'n'), false},
      {"." + std::string(254, 'h'), false},
      {std::string(250, 'e') + ".json", true},
      {std::string(240, 'u') + "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD",
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> expected_names{c.name};
    if (c.preferred_taken) {
      const std::string preferred = preferred_temp_path(dir / c.name).filename();
      write_file(dir / preferred, "someone else's");
      expected_names.push_back(preferred);
    }
    ASSERT_TRUE(write_text_file_now(dir / c.name, "content")) << c.name.size();
    EXPECT_EQ(read_file(dir / c.name), "content") << c.name.size();
    std::ranges::sort(expected_names);
    EXPECT_EQ(folder_names(dir.path()), expected_names) << c.name.size();
  }
}

// Two targets sharing one temporary name, written at the same time, over and over: each
// ends with exactly its own content.
TEST(TextFiles, ConcurrentWritesSharingATemporaryNameDoNotInterleave) {
  TempDir dir;
  const std::string a(std::size_t{256} * 1024, 'a');
  const std::string b(std::size_t{256} * 1024, 'b');
  for (int round = 0; round < 20; ++round) {
    auto first =
        std::async(std::launch::async, [&] { return write_text_file_now(dir / "p.json", a); });
    auto second =
        std::async(std::launch::async, [&] { return write_text_file_now(dir / "p.txt", b); });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    ASSERT_EQ(read_file(dir / "p.json"), a);
    ASSERT_EQ(read_file(dir / "p.txt"), b);
  }
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"p.json", "p.txt"}));
}

TEST(TextFiles, WriteFailuresNameThePathThatFailed) {
  TempDir dir;
  write_file(dir / "plain", "file");
  std::filesystem::create_directory(dir / "folder.json");
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {dir / "missing" / "name.json",
       "failed to write " + (dir / "missing" / "name.tmp").string() + ": " + os(ENOENT)},
      {dir / "plain" / "name.json",
       "failed to write " + (dir / "plain" / "name.tmp").string() + ": " + os(ENOTDIR)},
      {dir / "sub" / "..", "failed to write " + (dir / "sub" / "..").string() + ": " + os(EISDIR)},
      {"", "failed to write : " + os(ENOENT)},
      // An existing folder is refused before anything is written beside it.
      {dir / "folder.json",
       "failed to write " + (dir / "folder.json").string() + ": " + os(EISDIR)},
  };
  for (const Case& c : cases) {
    auto result = write_text_file_now(c.target, "content");
    ASSERT_FALSE(result) << c.target;
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"folder.json", "plain"}));
}

// What is not a regular file is neither read nor replaced: a device that never ends, a FIFO
// that no one writes (it would block for ever), a device node (saving over it would swap the
// node for a file) and a path with a NUL byte, which the system would cut short.
class OddFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // A private node of the null device: harmless if it were written, and nobody else's.
    ASSERT_EQ(::mknod((dir_ / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0)
        << "needs root, as CI runs";
    std::filesystem::create_directory(dir_ / "folder");
    write_file(dir_ / "plain.json", "plain");
  }

  std::string path(std::string_view name) const { return dir_ / name; }
  bool is_char_device(std::string_view name) const {
    struct stat info{};
    return ::stat(path(name).c_str(), &info) == 0 && S_ISCHR(info.st_mode);
  }

  TempDir dir_;
};

TEST_F(OddFiles, ReadRefusesWhatIsNotARegularFile) {
  const std::string nul_path = path("plain.json") + std::string(1, '\0') + ".json";
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "failed to read /dev/zero: not a regular file (character device)"},
      {path("null"), "failed to read " + path("null") + ": not a regular file (character device)"},
      {path("fifo"), "failed to read " + path("fifo") + ": not a regular file (FIFO)"},
      {path("folder"), "failed to read " + path("folder") + ": " + os(EISDIR)},
      {nul_path, "failed to read " + nul_path + ": path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto result = read_text_file_now(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_F(OddFiles, WriteRefusesATargetThatIsNotARegularFileBeforeWritingAnything) {
  const std::string nul_path = path("new.json") + std::string(1, '\0') + ".json";
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {path("null"), "failed to write " + path("null") + ": not a regular file (character device)"},
      {path("fifo"), "failed to write " + path("fifo") + ": not a regular file (FIFO)"},
      {path("folder"), "failed to write " + path("folder") + ": " + os(EISDIR)},
      {nul_path, "failed to write " + nul_path + ": path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto result = write_text_file_now(c.path, "content");
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_TRUE(is_char_device("null"));
  EXPECT_EQ(folder_names(dir_.path()),
            (std::vector<std::string>{"fifo", "folder", "null", "plain.json"}));
}

// The size is checked before a byte is read; a sparse file takes no room on the disk.
TEST(TextFiles, ReadRefusesAFileLargerThanTheBound) {
  TempDir dir;
  const std::string big = dir / "big.json";
  write_file(big, "");
  std::filesystem::resize_file(big, max_text_file_bytes + 1);
  EXPECT_EQ(read_text_file_now(big).error(),
            "failed to read " + big + ": file too large (268435457 bytes, at most 268435456)");
  std::filesystem::resize_file(big, 3);
  EXPECT_EQ(read_text_file_now(big).value(), std::string(3, '\0'));
}

TEST(TextFiles, ReadKeepsBytesAndRefusesNonUtf8) {
  TempDir dir;
  const std::string content = "\xEF\xBB\xBFline one\r\nline two\n\xE4\xB8\xAD";
  write_file(dir / "t.txt", content);
  EXPECT_EQ(read_text_file_now(dir / "t.txt").value(), content);

  write_file(dir / "bad.txt", "ok \xFF\xFE");
  EXPECT_EQ(
      read_text_file_now(dir / "bad.txt").error(),
      "failed to read " + (dir / "bad.txt").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file_now(dir / "nope.txt").error(),
            "failed to read " + (dir / "nope.txt").string() + ": " + os(ENOENT));
  EXPECT_EQ(read_text_file_now(dir.path()).error(),
            "failed to read " + dir.path().string() + ": " + os(EISDIR));
}

TEST(TextFiles, AsyncFormsRunOnTheBlockingPool) {
  TempDir dir;
  runtime::Runtime runtime(2, 2);
  const std::string path = dir / "async.json";
  auto result = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::string> {
        auto written = co_await write_text_file(runtime.blocking_executor(), path, "{\"a\":1}");
        if (!written) co_return written.error();
        auto text = co_await read_text_file(runtime.blocking_executor(), path);
        co_return text ? *text : text.error();
      },
      asio::use_future);
  EXPECT_EQ(result.get(), "{\"a\":1}");
}

}  // namespace
}  // namespace nuvex::backend
