// nuvex-debug-headless: the backend over JSON lines on standard input and output.

#include <nuvex/backend/startup.hpp>
#include <nuvex/backend/stop_signals.hpp>
#include <nuvex/config/app_config.hpp>
#include <nuvex/headless/host.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr std::string_view kHelp =
    "Usage: nuvex-debug-headless [--help | --version]\n"
    "\n"
    "The backend of Nuvex Debug without a window, for tests, benchmarks and scripts: the same\n"
    "commands and events as the window's page, as JSON lines.\n"
    "\n"
    "Standard input, one request per line:\n"
    "  {\"id\": 1, \"cmd\": \"compute_checksum\", \"args\": {\"bytes\": [1, 2], \"kind\": "
    "\"sum8\"}}\n"
    "Standard output, one object per line:\n"
    "  an answer  {\"id\":1,\"ok\":[1,2,3]}  or  {\"id\":1,\"err\":\"text\"}\n"
    "  an event   {\"event\":\"debug:state\",\"payload\":{\"channelId\":1,\"state\":\"open\"}}\n"
    "A line that is not a request answers {\"id\":null,\"err\":\"reason\"}; the host goes on.\n"
    "\n"
    "At the end of input, or on SIGINT or SIGTERM, the host closes every channel and exits 0;\n"
    "a second signal ends it at once. The log file nuvex-debug.log is kept beside the program\n"
    "(else in the temporary folder); NUVEX_LOG sets its filter (default nuvex=info).\n"
    "\n"
    "Options:\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

// Freed memory the C allocator keeps at the top of its heap rather than handing it back to the
// kernel: twice the received-data ring's 32 MiB. Under a flood the ring fills and drains over and
// over; memory handed back is faulted in again, page by page, on the receiving thread, which then
// takes the processor from the thread writing the lines (the allocator's own sliding threshold
// lets most of a drained ring go).
constexpr int kKeptFreeBytes = 64 << 20;

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print(kHelp);
      return 0;
    }
    if (arg == "--version") {
      std::printf("nuvex-debug-headless %.*s\n", static_cast<int>(nuvex::config::version.size()),
                  nuvex::config::version.data());
      return 0;
    }
  }

  nuvex::backend::limit_malloc_arenas();
  (void)::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  // A reader that goes away must not kill the host: writes then fail and are dropped.
  std::signal(SIGPIPE, SIG_IGN);

  // SIGINT and SIGTERM end the session as the end of input does.
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  nuvex::backend::StopSignals stop([stop_fd] {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
  });
  const int status = nuvex::headless::run_host(STDIN_FILENO, STDOUT_FILENO, stop_fd);
  return status;
}
