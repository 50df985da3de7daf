// nuvex-debug-headless: the backend over JSON lines on standard input and output.

#include <nuvex/headless/host.hpp>

#include <csignal>

#include <unistd.h>

int main() {
  // A reader that goes away must not kill the host: writes then fail and are dropped.
  std::signal(SIGPIPE, SIG_IGN);
  return nuvex::headless::run_host(STDIN_FILENO, STDOUT_FILENO);
}
