/*
 * Starts a program with posix_spawn and talks to it over pipes. The constructor sends stdin from a
 * pipe or /dev/null, stdout to a pipe or a truncated file, and stderr to a pipe when asked, then
 * keeps only the parent's ends. write_line and close_input feed the child. read_line splits piped
 * stdout into lines through a buffer kept across calls, and read_error_to_end drains stderr. wait
 * reaps the child and kills it once its bound passes; the destructor closes stdin first so a child
 * reading to end of input can exit before it is waited for.
 */
#include <nuvex/test_support/child_process.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvex::test_support {

namespace {

// Closes only a valid descriptor and then marks it -1, so a second call, or a call on a pipe end
// that was never made, does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  // Each pipe's ends: [0] is read, [1] is written; the child's ends close here once it runs.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  // An empty output_file sends stdout to a pipe that read_line reads; otherwise the child writes
  // straight to that file and output_ stays -1.
  const bool pipe_output = options.output_file.empty();
  // Every pipe is O_CLOEXEC, so the child keeps only the ends that dup2 places on 0, 1 and 2. The
  // parent's ends vanish at exec, and the child sees end of input once the parent closes its write
  // end.
  if ((options.pipe_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (pipe_output && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.pipe_error && ::pipe2(error_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    // Without a pipe the child reads /dev/null, so a program reading stdin sees end of input at
    // once instead of sharing the test's stdin.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // Without pipe_error the child writes its stderr to the test's own.
  if (options.pipe_error) posix_spawn_file_actions_adddup2(&actions, error_pipe[1], STDERR_FILENO);
  if (!options.working_folder.empty()) {
    // The child changes folder before exec; the test process keeps its own working folder.
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  }
  const std::string program = options.executable.string();
  // The pointers borrow from program and options, which outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : options.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The child gets exactly options.environment and inherits nothing; base_environment supplies
  // PATH and HOME for callers that need them.
  std::vector<char*> envp;
  envp.reserve(options.environment.size() + 1);
  for (const std::string& entry : options.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const int error =
      ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends close here whether or not the spawn worked; if the parent kept out_pipe[1]
  // open, read_line would never see end of file after the child exits.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(error_pipe[1]);
  input_ = in_pipe[1];
  output_ = out_pipe[0];
  error_ = error_pipe[0];
  // When the spawn fails no child exists, so reaped_ is set to keep the destructor from waiting on
  // pid_.
  if (error != 0) {
    close_fd(input_);
    close_fd(output_);
    close_fd(error_);
    reaped_ = true;
    throw std::runtime_error("cannot start " + program);
  }
}

ChildProcess::~ChildProcess() {
  // Input closes before the wait so that a child reading stdin to the end can finish.
  close_fd(input_);
  if (!reaped_) wait();
  close_fd(output_);
  close_fd(error_);
}

// Appends the newline and loops over partial writes, retrying on EINTR; any other failure or a
// zero-byte write drops the rest without a report, and the test notices through the child's
// replies.
void ChildProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_input() { close_fd(input_); }

// Answers a complete line from the buffer first; otherwise it polls for the time left and appends
// up to 64 KiB per read. Bytes after the last newline stay buffered for the next call, so a buffer
// holding "a\nb" answers "a" and keeps "b". End of file, a read error or the deadline answers
// nullopt, even with a partial line buffered.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{output_, POLLIN, 0};
    // A timeout or an interrupted poll loops back, where the time left is computed again and the
    // deadline check ends the call.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Counts the bytes the pipe holds that read_line has not taken yet; text already in buffered_ is
// not counted, and a failed ioctl answers 0.
std::size_t ChildProcess::unread_output() const {
  int bytes = 0;
  return ::ioctl(output_, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

// Collects stderr until end of file, a read error or the deadline, and returns what arrived in
// every case; unlike read_line it keeps no buffer between calls.
std::string ChildProcess::read_error_to_end(std::chrono::milliseconds patience) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return text;
    pollfd waiting{error_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return text;
    char chunk[4096];
    const ssize_t n = ::read(error_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Once the child is reaped, pid_ may belong to another process, so no signal is sent.
void ChildProcess::signal(int signo) {
  if (!reaped_) ::kill(pid_, signo);
}

// Polls waitpid every 10 ms without blocking. An exit code comes back as it is; a death by signal
// answers 128 plus the signal number, so SIGKILL gives 137. Past the bound the child is killed,
// reaped, and the answer is -1.
int ChildProcess::wait(std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Copies only PATH and HOME from the test's environment, each only when it is set.
std::vector<std::string> base_environment() {
  std::vector<std::string> environment;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

}  // namespace nuvex::test_support
