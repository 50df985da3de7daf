/*
 * Checks that LineOutput writes each line whole when several threads write at once into a pipe
 * shrunk to 4096 bytes. A reader thread drains the pipe while four writers each give 20 lines in
 * parts; the collected text is then split on line feeds and every line is compared with the one
 * its thread wrote.
 */
#include "line_output.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace nuvex::headless {
namespace {

// read returns 0 at end of file or -1 on error; either ends the loop, so the text is whatever
// arrived before the write end was closed.
std::string read_all(int fd) {
  std::string text;
  char chunk[1 << 16];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// Lines far larger than the pipe, from several threads at once, each given in three parts:
// every line arrives whole, its parts in order, never cut by another.
TEST(LineOutput, LinesOfSeveralPartsFromManyThreadsArriveWhole) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::string seen;
  // The reader starts before any writer, because lines far larger than the pipe block their
  // writers until someone drains it.
  std::thread reader([&] { seen = read_all(ends[0]); });
  constexpr int kThreads = 4;
  constexpr int kLines = 20;
  {
    // The writers use output only inside this block, and all of them are joined before the write
    // end is closed below.
    LineOutput output(ends[1]);
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&output, t] {
        const std::string head = R"({"t":)" + std::to_string(t) + R"(,"body":")";
        const std::string body(100'000 + t, static_cast<char>('a' + t));
        // Each line is given as head, a body of 100,000 + t bytes, an empty part and the closing
        // "}\n".
        for (int i = 0; i < kLines; ++i) output.write_line_parts({head, body, "", "\"}\n"});
      });
    }
    for (auto& writer : writers) writer.join();
  }
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);

  std::map<int, int> lines_of;
  std::size_t start = 0;
  for (std::size_t end; (end = seen.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = seen.substr(start, end - start);
    // Index 5 is the thread digit just after {"t": (five characters), e.g. {"t":2,... gives 2; a
    // shorter line gives -1 and fails.
    const int t = line.size() > 5 ? line[5] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    const std::string expected = R"({"t":)" + std::to_string(t) + R"(,"body":")" +
                                 std::string(100'000 + t, static_cast<char>('a' + t)) + "\"}";
    ASSERT_EQ(line, expected) << "a line of thread " << t << " came cut or mixed";
    ++lines_of[t];
  }
  // start equals the size only when the text ends in a line feed.
  EXPECT_EQ(start, seen.size()) << "text after the last line feed";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lines_of[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace nuvex::headless
