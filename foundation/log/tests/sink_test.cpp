/*
 * Exercises FileSink on failure and rotation. StderrCapture points file descriptor 2 at a
 * temporary file so that the sink's error reports can be read back. /dev/full makes every write
 * fail, and a small non-blocking pipe makes a write stop partway through a line. RotatingLog opens
 * a log in a scratch folder with a byte limit, so the tests can watch the full file move to ".1".
 * This also covers two sinks sharing one file and a rename that cannot succeed.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nuvex/log/log_file.hpp>
#include <nuvex/log/sink.hpp>
#include <nuvex/test_support/temp_dir.hpp>

namespace nuvex::log {
namespace {

// Sends standard error to a temporary file while alive; text() gives what was written.
class StderrCapture {
 public:
  // dup keeps the real standard error, then dup2 sends descriptor 2 into the temporary file.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Standard error is restored before the saved descriptor and the file are closed.
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    std::string out;
    // Writes through descriptor 2 share the file's offset, which is left at the end, so reading
    // must start from offset 0.
    if (std::fseek(file_, 0, SEEK_SET) != 0) {
      ADD_FAILURE() << "cannot read back standard error: " << std::strerror(errno);
      return out;
    }
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST(FileSink, AFailedWriteLosesTheLineReportsItAndGoesOn) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileSink sink(fd);
  StderrCapture errors;
  sink.write_line("first\n");
  sink.write_line("second\n");
  const std::string report =
      "nuvex-debug: writing to the log file failed, line lost: No space left on device\n";
  // One report per lost line: the sink keeps going after the first failure.
  EXPECT_EQ(errors.text(), report + report);
}

TEST(FileSink, ALineCutShortIsEndedBeforeTheNextOne) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The kernel may round the size up, so the real capacity is read back on the next line.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // a full pipe fails instead of blocking
  FileSink sink(fds[1]);

  // One hundred bytes longer than the pipe: the non-blocking write fills it and the rest of the
  // line is lost.
  const std::string long_line(static_cast<std::size_t>(capacity) + 100, 'x');
  {
    StderrCapture errors;
    sink.write_line(long_line + "\n");
    EXPECT_NE(errors.text().find("line lost"), std::string::npos);
  }
  std::string drained(static_cast<std::size_t>(capacity), '\0');
  // Draining exactly the capacity empties the part of the line that was written.
  ASSERT_EQ(::read(fds[0], drained.data(), drained.size()), capacity);

  sink.write_line("next\n");
  char buffer[16] = {};
  // Six bytes: the newline that ends the cut line, then the 5 bytes of "next\n".
  ASSERT_EQ(::read(fds[0], buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "\nnext\n");
  ::close(fds[0]);
}

namespace fs = std::filesystem;
using test_support::read_file;

// A log file in a scratch folder and a sink on it that rotates past `max_bytes`.
struct RotatingLog {
  // sink is declared last, so folder and path are set up before this initializer opens path.
  explicit RotatingLog(std::uint64_t max_bytes)
      : sink(open_log_path(path), Rotation{path, max_bytes}) {}
  test_support::TempDir folder{"nuvex-log-rotation"};
  fs::path path = folder.path() / "nuvex-debug.log";
  fs::path aside = folder.path() / "nuvex-debug.log.1";
  FileSink sink;
};

TEST(FileSinkRotation, AFullFileMovesAsideOnceAndANewOneStarts) {
  RotatingLog log(10);
  log.sink.write_line("1234\n");
  // 5 + 5 bytes reach the limit without passing it; the next write moves the file aside.
  log.sink.write_line("6789\n");  // exactly 10 bytes: still one file
  EXPECT_FALSE(fs::exists(log.aside));
  log.sink.write_line("abc\n");
  EXPECT_EQ(read_file(log.aside), "1234\n6789\n");
  EXPECT_EQ(read_file(log.path), "abc\n");
  log.sink.write_line("defgh\n");
  // "abc\n" and "defgh\n" fill 10 bytes, so this write moves the file aside again.
  log.sink.write_line("k\n");  // the older ".1" is replaced, never a ".2"
  EXPECT_EQ(read_file(log.aside), "abc\ndefgh\n");
  EXPECT_EQ(read_file(log.path), "k\n");
  EXPECT_FALSE(fs::exists(log.folder.path() / "nuvex-debug.log.2"));
}

TEST(FileSinkRotation, AFileAnotherWriterMovedAsideIsNotMovedAgain) {
  RotatingLog first(10);
  // A second sink with its own descriptor on the same path and limit.
  FileSink second(open_log_path(first.path), Rotation{first.path, 10});
  first.sink.write_line("0123456789\n");
  first.sink.write_line("from first\n");  // moves the shared file aside
  second.write_line("from second\n");     // its file is the one aside now: it only reopens
  EXPECT_EQ(read_file(first.aside), "0123456789\n");
  // Both sinks end up appending to the new file at the same path.
  EXPECT_EQ(read_file(first.path), "from first\nfrom second\n");
}

TEST(FileSinkRotation, AFileThatCannotMoveAsideLosesTheLineAndStaysBounded) {
  RotatingLog log(10);
  // The ".1" name is a folder that is not empty, so renaming the log onto it fails.
  fs::create_directories(log.aside / "occupied");  // renaming onto a full folder fails
  log.sink.write_line("0123456789\n");
  StderrCapture errors;
  log.sink.write_line("lost\n");
  EXPECT_NE(errors.text().find("line lost: the full log file cannot be moved aside"),
            std::string::npos);
  // "lost" is not appended, so the file stays at its size instead of growing past the limit.
  EXPECT_EQ(read_file(log.path), "0123456789\n");
}

}  // namespace
}  // namespace nuvex::log
