#pragma once
// The headless host (or any helper program) as a child process of a benchmark, talking over
// pipes: what the headless benchmarks share.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace nuvex::bench {

struct Child {
  pid_t pid = -1;
  int input = -1;   // its standard input (write end), -1 when not piped
  int output = -1;  // its standard output (read end)
};

/// Starts `argv` with exactly `environment`, its standard output piped back (and its standard
/// input piped when `pipe_input`). Exits the benchmark when the program cannot be started.
inline Child spawn(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, bool pipe_input) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2];
  if (pipe_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) std::exit(2);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_input) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  Child child;
  if (::posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_input) ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  child.input = pipe_input ? in_pipe[1] : -1;
  child.output = out_pipe[0];
  return child;
}

/// Writes all of `data`, stopping early only when the reader has gone.
inline void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace nuvex::bench
