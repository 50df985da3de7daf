#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nuvex/log/sink.hpp>

namespace nuvex::log {
namespace {

// Sends standard error to a temporary file while alive; text() gives what was written.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    std::string out;
    std::rewind(file_);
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
  EXPECT_EQ(errors.text(), report + report);
}

TEST(FileSink, ALineCutShortIsEndedBeforeTheNextOne) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // a full pipe fails instead of blocking
  FileSink sink(fds[1]);

  const std::string long_line(static_cast<std::size_t>(capacity) + 100, 'x');
  {
    StderrCapture errors;
    sink.write_line(long_line + "\n");
    EXPECT_NE(errors.text().find("line lost"), std::string::npos);
  }
  std::string drained(static_cast<std::size_t>(capacity), '\0');
  ASSERT_EQ(::read(fds[0], drained.data(), drained.size()), capacity);

  sink.write_line("next\n");
  char buffer[16] = {};
  ASSERT_EQ(::read(fds[0], buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "\nnext\n");
  ::close(fds[0]);
}

}  // namespace
}  // namespace nuvex::log
