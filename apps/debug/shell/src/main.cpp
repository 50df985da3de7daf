// nuvex-debug: the desktop window over the application backend.
#include "backend_host.hpp"

#include <nuvex/backend/backend.hpp>
#include <nuvex/backend/startup.hpp>
#include <nuvex/backend/stop_signals.hpp>
#include <nuvex/config/app_config.hpp>
#include <nuvex/shell/platform_log.hpp>
#include <nuvex/shell/shell.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// How long the end of the session waits for the forwarders to hand on what they still hold.
constexpr std::chrono::seconds kDrain{2};

constexpr std::string_view kHelp =
    "Usage: nuvex-debug [--automation]\n"
    "       nuvex-debug --help | --version\n"
    "\n"
    "Nuvex Debug: watch and drive byte streams on serial ports and IP sockets, in one window.\n"
    "Closing the window, SIGINT or SIGTERM closes every channel and exits 0; a second signal\n"
    "ends the program at once. The log file nuvex-debug.log is kept beside the program (else in\n"
    "the temporary folder); NUVEX_LOG sets its filter (default nuvex=info).\n"
    "\n"
    "Options:\n"
    "  --automation  let WebKitWebDriver drive the window (for tests)\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n";

}  // namespace

// The one throw the check sees is the std::get inside Expected's accessors, which the reads of
// the run's result below reach only after testing which of the two it holds.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("nuvex-debug %.*s\n", static_cast<int>(nuvex::config::version.size()),
                  nuvex::config::version.data());
      return 0;
    }
  }

  nuvex::shell::prepare_toolkit_environment();
  nuvex::backend::limit_malloc_arenas();
  // A peer that goes away must not kill the program: its writes fail and are reported.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM close the window, so the program ends as after a window close.
  nuvex::backend::StopSignals stop([] { nuvex::shell::request_close(); });

  // Start-up in its fixed order: the log file and its filter, with the platform's records joining
  // them; then the runtime, the five queues, the manager and the AppState.
  std::optional<std::filesystem::path> log_path = nuvex::backend::start_logging();
  if (log_path) nuvex::shell::forward_platform_logs();
  nuvex::backend::BackendOptions backend_options;
  backend_options.update_site = nuvex::shell::update_site_requested(argc, argv);
  // Half the headless host's backlog, 16 MiB: 0.4 s of a 40 MB/s stream, which the page takes
  // without losing a batch (its longest pause under it was about 110 ms). A page that cannot keep
  // up (a flood) loses the oldest batches either way, and each MiB held costs memory meanwhile.
  backend_options.rx_ring_bytes = nuvex::debug_core::default_rx_ring_bytes / 2;
  nuvex::backend::Backend backend(std::move(log_path), std::move(backend_options));

  // The shell with the dispatcher and the setup hook; the context is built on its own thread.
  nuvex::shell::ShellOptions options =
      nuvex::shell::backend_shell_options(backend, nuvex::shell::automation_requested(argc, argv));
  options.scripted_dialogs = nuvex::shell::scripted_dialogs_requested(argc, argv);
  const nuvex::shell::AppContext context =
      nuvex::backend::build_on_context_thread([] { return nuvex::shell::build_app_context(); });

  auto status = nuvex::shell::run(context, std::move(options));
  if (!status) nuvex::backend::fatal_run_failed(status.error());
  nuvex::shell::close_backend(backend, kDrain);
  return *status;
}
