#pragma once
// Starting the headless host as a child process and talking to it line by line.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nuvex/test_support/waits.hpp>

namespace nuvex::headless::testing {

/// How to start the child.
struct ChildOptions {
  std::filesystem::path executable;
  std::vector<std::string> environment;  ///< "NAME=value" entries; nothing else is inherited
  std::filesystem::path working_folder;  ///< empty: the test's own
  std::vector<std::string> arguments;    ///< after the program's name
};

/// A child with pipes on its standard input and output; standard error goes to the test's.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Writes `line` and a line feed to the child's input.
  void write_line(const std::string& line);
  /// Ends the child's input.
  void close_input();
  /// The next whole output line (without its line feed), or none at end of output or after
  /// `patience`.
  std::optional<std::string> read_line(std::chrono::milliseconds patience = test_support::patience);
  /// Bytes the child has written that nobody has read yet (not counting read_line's buffer).
  std::size_t unread_output() const;
  /// Sends `signo` to the child.
  void signal(int signo);
  /// Waits for the child to end and returns its exit status, 128 + the signal's number when a
  /// signal ended it (-1 after `patience`, when it is killed).
  int wait(std::chrono::milliseconds patience = test_support::patience);
  /// The child's process id.
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

/// The environment a test child starts from: PATH and HOME of this process, when set.
std::vector<std::string> base_environment();

}  // namespace nuvex::headless::testing
