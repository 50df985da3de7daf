#include <nuvex/backend/stop_signals.hpp>

#include <nuvex/base/os_error.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace nuvex::backend {
namespace {

// Shared with the handler, so plain globals of async-signal-safe kinds.
int g_pipe_write = -1;
volatile std::sig_atomic_t g_stop_asked = 0;

constexpr char kStopByte = 1;  // written by the handler
constexpr char kQuitByte = 0;  // written by the destructor to end the watcher

extern "C" void on_stop_signal(int signo) {
  const int saved_errno = errno;
  if (g_stop_asked != 0) {
    // A second signal: end now. The signal stays blocked until the handler returns, then the
    // default action ends the process.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
  } else {
    g_stop_asked = 1;
    const char byte = kStopByte;
    (void)!::write(g_pipe_write, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("stop signal pipe: " + base::os_error_message(errno));
  // Only the write end must never block: the handler cannot wait.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  pipe_read_ = fds[0];
  g_pipe_write = fds[1];
  g_stop_asked = 0;

  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);  // one handler at a time, whichever signal came
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
  watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  const char byte = kQuitByte;
  (void)!::write(g_pipe_write, &byte, 1);
  watcher_.join();
  ::close(g_pipe_write);
  ::close(pipe_read_);
  g_pipe_write = -1;
}

void StopSignals::watch() {
  bool stopped = false;
  for (;;) {
    char byte = kQuitByte;
    const ssize_t n = ::read(pipe_read_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuitByte) return;
    if (!stopped && on_stop_) {
      stopped = true;
      on_stop_();
    }
  }
}

}  // namespace nuvex::backend
