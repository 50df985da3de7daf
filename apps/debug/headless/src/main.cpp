// nuvex-debug-headless: the backend over JSON lines on standard input and output.

#include <nuvex/headless/host.hpp>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

int main() {
  // A reader that goes away must not kill the host: writes then fail and are dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // A roomier pipe lets one large event line go out in fewer writes; refused when standard
  // output is no pipe, which is fine.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  return nuvex::headless::run_host(STDIN_FILENO, STDOUT_FILENO);
}
