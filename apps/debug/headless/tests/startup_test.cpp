// Start-up as a process: where the log file goes, its first line, and the filter.

#include <nuvex/test_support/temp_dir.hpp>

#include <nuvex/test_support/child_process.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nuvex::headless {
namespace {

namespace fs = std::filesystem;
using test_support::base_environment;
using test_support::ChildOptions;
using test_support::ChildProcess;

using test_support::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A copy of the host in a folder of its own, so the log file lands where the test looks.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_ = root_ / "bin");
    fs::create_directories(tmp_ = root_ / "tmp");
    fs::create_directories(work_ = root_ / "work");
    fs::copy_file(NUVEX_HEADLESS_EXECUTABLE, bin_ / "nuvex-debug-headless");
  }

  // Runs the host with its input closed at once; returns its exit status.
  int run(const std::vector<std::string>& extra_environment) {
    ChildOptions options{bin_ / "nuvex-debug-headless", base_environment(), work_, {}};
    options.environment.insert(options.environment.end(), extra_environment.begin(),
                               extra_environment.end());
    ChildProcess child(options);
    child.close_input();
    while (child.read_line()) {
    }
    return child.wait();
  }

  std::string tmpdir() const { return "TMPDIR=" + tmp_.string(); }

  test_support::TempDir temp_{"nuvex-startup"};
  const fs::path root_ = temp_.path();
  fs::path bin_, tmp_, work_;
};

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ  INFO nuvex_debug_app: logging to {log}".
bool is_logging_line(const std::string& line, const fs::path& log) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size()) == "  INFO nuvex_debug_app: logging to " + log.string();
}

TEST_F(StartUp, LogsBesideTheExecutableAndAppendsAcrossRuns) {
  ASSERT_EQ(run({tmpdir()}), 0);
  const fs::path log = bin_ / "nuvex-debug.log";
  auto first = lines_of(read_file(log));
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(is_logging_line(first[0], log)) << first[0];

  ASSERT_EQ(run({tmpdir()}), 0);
  auto both = lines_of(read_file(log));
  ASSERT_GT(both.size(), first.size());
  EXPECT_EQ(both[0], first[0]);  // never truncated
  EXPECT_TRUE(is_logging_line(both[first.size()], log)) << both[first.size()];
  EXPECT_FALSE(fs::exists(tmp_ / "nuvex-debug.log"));
}

// The executable's folder cannot hold the file (a folder of that name is in the way), so the
// temporary folder takes it; with TMPDIR set but empty, the working folder does.
TEST_F(StartUp, FallsBackToTheTemporaryFolder) {
  fs::create_directory(bin_ / "nuvex-debug.log");
  ASSERT_EQ(run({tmpdir()}), 0);
  const auto lines = lines_of(read_file(tmp_ / "nuvex-debug.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(is_logging_line(lines[0], tmp_ / "nuvex-debug.log")) << lines[0];

  ASSERT_EQ(run({"TMPDIR="}), 0);
  const auto bare = lines_of(read_file(work_ / "nuvex-debug.log"));
  ASSERT_FALSE(bare.empty());
  EXPECT_TRUE(is_logging_line(bare[0], "nuvex-debug.log")) << bare[0];
}

TEST_F(StartUp, FilterFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool info;   // the setup hook's INFO line
    bool debug;  // the host's DEBUG line at the end of input
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, false},
      {"nuvex=debug", true, true},
      {"debug", true, true},
      {"nuvex_debug_app=warn", false, false},
      {"", false, false},
      {",,", false, false},
      {"nuvex=loud", true, false},                  // not a level: the default instead
      {"nuvex=debug,other=nonsense", true, false},  // one bad piece discards the whole value
      {"\xFF\xFE", true, false},                    // not UTF-8: the default
  };
  const fs::path log = bin_ / "nuvex-debug.log";
  for (const Case& c : cases) {
    fs::remove(log);
    std::vector<std::string> environment{tmpdir()};
    if (c.value) environment.push_back("NUVEX_LOG=" + *c.value);
    ASSERT_EQ(run(environment), 0);
    ASSERT_TRUE(fs::exists(log));  // opened even when nothing passes
    const std::string text = read_file(log);
    const std::string label = c.value ? "NUVEX_LOG=" + *c.value : "NUVEX_LOG unset";
    EXPECT_EQ(text.find(" INFO nuvex_debug_app: logging to ") != std::string::npos, c.info)
        << label;
    EXPECT_EQ(text.find("DEBUG nuvex_debug_app: end of input, closing every channel") !=
                  std::string::npos,
              c.debug)
        << label;
    if (!c.info && !c.debug) {
      EXPECT_EQ(text, "") << label;
    }
  }
}

}  // namespace
}  // namespace nuvex::headless
