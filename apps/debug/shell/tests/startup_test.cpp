// The program as a process: without any display it stops at once with exit status 101 and the
// fatal line, after it has opened its log file beside itself.
#include <nuvex/test_support/child_process.hpp>
#include <nuvex/test_support/temp_dir.hpp>
#include <nuvex/test_support/waits.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;           ///< exit status; -1 when it had to be killed
  std::string error_output;  ///< everything it wrote to standard error
};

// Runs `argv` with exactly `environment`, standard input on /dev/null and standard output into
// `output_file` (/dev/null when none), until it ends; it should end at once.
Outcome run_to_end(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment,
                   const std::string& output_file = "/dev/null") {
  nuvex::test_support::ChildProcess child({.executable = argv.front(),
                                           .environment = environment,
                                           .arguments = {argv.begin() + 1, argv.end()},
                                           .pipe_input = false,
                                           .output_file = output_file,
                                           .pipe_error = true});
  Outcome outcome;
  outcome.error_output = child.read_error_to_end();
  outcome.status = child.wait();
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
