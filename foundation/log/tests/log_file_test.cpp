/*
 * Tests where the log file opens and how. Candidates are the executable's folder, then TMPDIR or
 * /tmp. The file is created with mode 0666 under the umask, close-on-exec, appending, and blocking
 * after the open. The open falls back to the temporary folder when the first place is missing, is
 * a file or a folder, is a symlink or a FIFO, or belongs to another user. Later opens append, and
 * past kMaxLogFileBytes the file moves to ".1". The fixture builds a scratch root holding bin and
 * tmp.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nuvex/log/log_file.hpp>
#include <nuvex/log/sink.hpp>
#include <nuvex/test_support/assert_has_value.hpp>
#include <nuvex/test_support/temp_dir.hpp>

namespace nuvex::log {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

// A free function, so the lambdas below, which only receive root, can build the same path.
fs::path first_place(const fs::path& root) { return root / "bin" / "nuvex-debug.log"; }

// A scratch folder with an executable folder "bin" and a temporary folder "tmp".
class LogFileTest : public ::testing::Test {
 protected:
  // Also run again by a test that removes root_ to start a case afresh.
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
  }

  LogFileEnvironment environment() const {
    // The executable sits in root/bin, making root/bin/nuvex-debug.log the first candidate and
    // root/tmp the TMPDIR.
    return {root_ / "bin" / "nuvex-debug", (root_ / "tmp").string()};
  }
  fs::path first() const { return first_place(root_); }
  fs::path second() const { return root_ / "tmp" / "nuvex-debug.log"; }

  // Declared before root_, so root_ is initialised from a folder that already exists.
  test_support::TempDir temp_{"nuvex-log-test"};
  const fs::path root_ = temp_.path();
};

TEST(LogFileCandidates, ExecutableFolderThenTemporaryFolder) {
  struct Case {
    LogFileEnvironment environment;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {{"/opt/nuvex/nuvex-debug", "/var/tmp"},
       {"/opt/nuvex/nuvex-debug.log", "/var/tmp/nuvex-debug.log"}},
      {{"/opt/nuvex/nuvex-debug", std::nullopt},
       {"/opt/nuvex/nuvex-debug.log", "/tmp/nuvex-debug.log"}},
      {{"/nuvex-debug", "/var/tmp/"}, {"/nuvex-debug.log", "/var/tmp/nuvex-debug.log"}},
      {{std::nullopt, "relative"}, {"relative/nuvex-debug.log"}},
      {{"nuvex-debug", std::string()}, {"nuvex-debug.log"}},  // no parent folder; TMPDIR empty
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_file_candidates(c.environment), c.expected);
  }
}

TEST_F(LogFileTest, OpensNextToTheExecutableWithTheUsualMode) {
  auto file = open_log_file(environment());
  ASSERT_HAS_VALUE(file);
  EXPECT_EQ(file->path, first());
  file->sink->write_line("line\n");
  EXPECT_EQ(read_file(first()), "line\n");

  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info{};
  ASSERT_EQ(::stat(first().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // The descriptor is close-on-exec, appends, and blocks again after the open.
  int fd = -1;
  // The descriptor is found by scanning /proc/self/fd for a link that points at the log file.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == first()) fd = std::stoi(entry.path().filename());
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_TRUE(flags & O_APPEND);
  // open_log_path opened with O_NONBLOCK and must have cleared it again.
  EXPECT_FALSE(flags & O_NONBLOCK);
}

TEST_F(LogFileTest, FallsBackToTheTemporaryFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> spoil_first_place;  // root holds bin/ and tmp/
  };
  const Case cases[] = {
      {"executable folder missing (ENOENT)",
       [](const fs::path& root) { fs::remove(root / "bin"); }},
      {"executable folder is a file (ENOTDIR)",
       [](const fs::path& root) {
         fs::remove(root / "bin");
         std::ofstream(root / "bin") << "x";
       }},
      {"log path is a folder (EISDIR)",
       [](const fs::path& root) { fs::create_directory(first_place(root)); }},
      {"log path is a symlink to a file",
       [](const fs::path& root) {
         std::ofstream(root / "victim") << "keep";
         fs::create_symlink(root / "victim", first_place(root));
       }},
      {"log path is a dangling symlink",
       [](const fs::path& root) { fs::create_symlink(root / "planted", first_place(root)); }},
      {"log path is a FIFO without reader",
       [](const fs::path& root) { ASSERT_EQ(::mkfifo(first_place(root).c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing root and rerunning SetUp gives each case a fresh bin and tmp.
    fs::remove_all(root_);
    SetUp();
    c.spoil_first_place(root_);
    auto file = open_log_file(environment());
    ASSERT_HAS_VALUE(file);
    EXPECT_EQ(file->path, second());
    file->sink->write_line("here\n");
    EXPECT_EQ(read_file(second()), "here\n");
    // A symlink is never followed: its target is neither created nor written.
    EXPECT_FALSE(fs::exists(root_ / "planted"));
    if (fs::exists(root_ / "victim")) {
      EXPECT_EQ(read_file(root_ / "victim"), "keep");
    }
  }
}

// With a reader the FIFO opens without blocking, so only the regular-file check can refuse it.
TEST_F(LogFileTest, RefusesAFifoEvenWithAReader) {
  ASSERT_EQ(::mkfifo(first().c_str(), 0600), 0);
  const int reader = ::open(first().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto file = open_log_file(environment());
  ASSERT_HAS_VALUE(file);
  EXPECT_EQ(file->path, second());
  ::close(reader);
}

TEST_F(LogFileTest, RefusesAFileOwnedBySomeoneElse) {
  // Giving a file to uid 65534 needs root, so other users skip this case.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::ofstream(first()) << "theirs\n";
  ASSERT_EQ(::chown(first().c_str(), 65534, 65534), 0);
  auto file = open_log_file(environment());
  ASSERT_HAS_VALUE(file);
  EXPECT_EQ(file->path, second());
  // The refused file keeps its content: nothing was written to it.
  EXPECT_EQ(read_file(first()), "theirs\n");
}

TEST_F(LogFileTest, SecondOpenAppendsAndNeverTruncates) {
  std::ofstream(first()) << "earlier run\n";
  for (const char* line : {"one\n", "two\n"}) {
    auto file = open_log_file(environment());
    ASSERT_HAS_VALUE(file);
    file->sink->write_line(line);
  }
  // Each open appends after what is already there; nothing is truncated.
  EXPECT_EQ(read_file(first()), "earlier run\none\ntwo\n");
}

TEST_F(LogFileTest, PastTenMebibytesTheFileIsRenamedToDotOne) {
  std::ofstream(first()) << "earlier run\n";
  // At max minus 4 bytes, "fit\n" (4 bytes) still fits exactly, while "next\n" (5 bytes) would
  // pass the bound and triggers the move.
  fs::resize_file(first(), kMaxLogFileBytes - 4);  // a run that wrote almost all of it
  auto file = open_log_file(environment());
  ASSERT_HAS_VALUE(file);
  file->sink->write_line("fit\n");
  EXPECT_FALSE(fs::exists(first().string() + ".1"));
  file->sink->write_line("next\n");
  // The moved file holds exactly kMaxLogFileBytes, and the new file holds only the line that
  // caused the move.
  EXPECT_EQ(fs::file_size(first().string() + ".1"), kMaxLogFileBytes);
  EXPECT_EQ(read_file(first()), "next\n");
  struct stat info{};
  // lstat shows the new file at the path is a regular file, not a symlink.
  ASSERT_EQ(::lstat(first().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(LogFileTest, EmptyTmpdirMeansTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "tmp");
  // The executable folder is missing and TMPDIR is empty, so the bare name opens in the working
  // folder, root/tmp.
  auto file = open_log_file({root_ / "missing" / "nuvex-debug", std::string()});
  fs::current_path(before);
  ASSERT_HAS_VALUE(file);
  EXPECT_EQ(file->path, fs::path("nuvex-debug.log"));
  EXPECT_TRUE(fs::is_regular_file(second()));
}

TEST_F(LogFileTest, NoPlaceGivesNoFile) {
  // Both candidate folders are missing, so no file opens and the result is empty.
  EXPECT_FALSE(open_log_file({root_ / "missing" / "nuvex-debug", (root_ / "gone").string()}));
}

}  // namespace
}  // namespace nuvex::log
