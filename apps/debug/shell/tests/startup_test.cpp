// The program as a process: without any display it stops at once with exit status 101 and the
// fatal line, after it has opened its log file beside itself.
#include <nuvex/test_support/temp_dir.hpp>
#include <nuvex/test_support/waits.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;           ///< exit status; -1 when it had to be killed or did not exit
  std::string error_output;  ///< everything it wrote to standard error
};

// Runs `argv` with exactly `environment`, standard input on /dev/null and standard output into
// `output_file` (/dev/null when none), until it ends.
Outcome run_to_end(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment,
                   const std::string& output_file = "/dev/null") {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  env.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Outcome outcome;
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return outcome;
  }
  // It should end at once; the bound only ends a hang.
  const auto deadline = std::chrono::steady_clock::now() + nuvex::test_support::patience;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const int n = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.error_output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

using nuvex::test_support::read_file;

// A copy of the program in a folder of its own, so its log file lands where the test looks.
class WithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "tmp");
    fs::copy_file(NUVEX_DEBUG_EXECUTABLE, program());
  }

  fs::path program() const { return root_ / "nuvex-debug"; }

  // PATH and HOME of the test, a temporary folder of its own and no display of any kind.
  std::vector<std::string> environment() const {
    std::vector<std::string> env{"TMPDIR=" + (root_ / "tmp").string()};
    for (const char* name : {"PATH", "HOME"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  nuvex::test_support::TempDir temp_{"nuvex-window-startup"};
  const fs::path root_ = temp_.path();
};

TEST_F(WithoutDisplay, ExitsWith101AndTheFatalLine) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--automation"}}) {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const Outcome outcome = run_to_end(argv, environment());
    EXPECT_EQ(outcome.status, 101) << outcome.error_output;
    EXPECT_EQ(outcome.error_output, "failed to run Nuvex Debug: cannot open display\n");
  }
  // The log file was opened first; the setup hook never ran, so it holds no line.
  ASSERT_TRUE(fs::exists(root_ / "nuvex-debug.log"));
  EXPECT_EQ(read_file(root_ / "nuvex-debug.log"), "");
}

// Answered before anything starts: no display is needed, no log file is opened.
TEST_F(WithoutDisplay, HelpAndVersionAnswerOnStandardOutputAndExitZero) {
  struct Case {
    std::string argument;
    std::string first_line;
  };
  for (const Case& c : {Case{"--help", "Usage: nuvex-debug [--automation]"},
                        Case{"--version", "nuvex-debug 0.1.9"}}) {
    const fs::path output = root_ / "stdout.txt";
    const Outcome outcome =
        run_to_end({program().string(), c.argument}, environment(), output.string());
    EXPECT_EQ(outcome.status, 0) << c.argument << ": " << outcome.error_output;
    EXPECT_EQ(outcome.error_output, "") << c.argument;
    const std::string text = read_file(output);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.argument;
    EXPECT_FALSE(fs::exists(root_ / "nuvex-debug.log")) << c.argument;
  }
}

}  // namespace
