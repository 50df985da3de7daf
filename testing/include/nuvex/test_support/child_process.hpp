#pragma once
// A program of this build started as a child process from argv (never a shell), with pipes on
// its standard streams, for the tests that run a program as a whole.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nuvex/test_support/waits.hpp>

namespace nuvex::test_support {

/// How to start the child.
struct ChildOptions {
  std::filesystem::path executable{};
  std::vector<std::string> environment{};  ///< "NAME=value" entries; nothing else is inherited
  std::filesystem::path working_folder{};  ///< empty: the caller's own
  std::vector<std::string> arguments{};    ///< after the program's name
  bool pipe_input = true;                  ///< false: standard input reads /dev/null
  std::filesystem::path output_file{};     ///< set: standard output goes into this file, not a pipe
  bool pipe_error = false;  ///< true: standard error is piped; else it is the caller's
};

/// A running child. Its end waits for it (killing it after the patience).
class ChildProcess {
 public:
  /// Starts the child; throws when it cannot be started.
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
  /// Everything the child writes to its standard error until it closes it (or `patience`
  /// passes); needs `pipe_error`.
  std::string read_error_to_end(std::chrono::milliseconds patience = test_support::patience);
  /// Sends `signo` to the child.
  void signal(int signo);
  /// Waits for the child to end and returns its exit status, 128 + the signal's number when a
  /// signal ended it (-1 after `patience`, when it is killed).
  int wait(std::chrono::milliseconds patience = test_support::patience);
  /// The child's process id.
  pid_t pid() const noexcept { return pid_; }
  /// The read end of the child's standard output (-1 when it goes to a file), for a benchmark
  /// that reads it with a line reader of its own; do not mix that with read_line.
  int output_fd() const noexcept { return output_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

/// The environment a test child starts from: PATH and HOME of this process, when set.
std::vector<std::string> base_environment();

}  // namespace nuvex::test_support
