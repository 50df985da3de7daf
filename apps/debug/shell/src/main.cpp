// nuvex-debug: the desktop window over the application backend.
#include "backend_host.hpp"

#include <nuvex/backend/backend.hpp>
#include <nuvex/backend/startup.hpp>
#include <nuvex/shell/platform_log.hpp>
#include <nuvex/shell/shell.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <utility>

namespace {

// How long the end of the session waits for the forwarders to hand on what they still hold.
constexpr std::chrono::seconds kDrain{2};

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must not kill the program: its writes fail and are reported.
  std::signal(SIGPIPE, SIG_IGN);

  // Start-up in its fixed order: the log file and its filter, with the platform's records joining
  // them; then the runtime, the five queues, the manager and the AppState.
  std::optional<std::filesystem::path> log_path = nuvex::backend::start_logging();
  if (log_path) nuvex::shell::forward_platform_logs();
  nuvex::backend::Backend backend(std::move(log_path));

  // The shell with the dispatcher and the setup hook; the context is built on its own thread.
  nuvex::shell::ShellOptions options =
      nuvex::shell::backend_shell_options(backend, nuvex::shell::automation_requested(argc, argv));
  const nuvex::shell::AppContext context =
      nuvex::backend::build_on_context_thread([] { return nuvex::shell::build_app_context(); });

  auto status = nuvex::shell::run(context, std::move(options));
  if (!status) nuvex::backend::fatal_run_failed(status.error());
  nuvex::shell::close_backend(backend, kDrain);
  return *status;
}
