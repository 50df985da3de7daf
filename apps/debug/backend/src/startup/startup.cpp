/*
 * Process-level startup helpers for the debug backend: capping glibc malloc arenas, installing a
 * log subscriber that writes to a file, running a function on a pthread with a chosen stack size
 * while the caller waits, and exiting at once after writing a message to stderr.
 */
#include <nuvex/backend/startup.hpp>

#include <nuvex/core/io_error.hpp>
#include <nuvex/log/log.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

namespace nuvex::backend {
namespace {

// Takes ownership of the heap function that run_on_large_stack allocated, so it is deleted when
// the thread returns. Any exception is swallowed here because none may leave a thread start
// routine.
void* run_function(void* raw) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(raw));
  try {
    (*fn)();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may escape a thread
    // the caller's function reports its own failures
  }
  return nullptr;
}

}  // namespace

// glibc's mallopt returns 1 on success, so false means the cap was not applied.
bool limit_malloc_arenas() { return ::mallopt(M_ARENA_MAX, kMallocArenas) == 1; }

std::optional<std::filesystem::path> start_logging(const log::LogFileEnvironment& environment,
                                                   const char* filter_raw) {
  std::optional<log::LogFile> file = log::open_log_file(environment);
  if (!file) return std::nullopt;  // no log file: no subscriber, every event is discarded
  log::install(log::Subscriber{log::Filter::from_env(filter_raw), file->sink, {}});
  return std::move(file->path);
}

std::optional<std::filesystem::path> start_logging() {
  return start_logging(log::current_log_file_environment(), std::getenv(log::kFilterEnvVar));
}

// Blocks until fn has returned on the new thread.
Expected<void, std::string> run_on_large_stack(std::function<void()> fn) {
  // std::thread cannot choose its stack size, so this one thread is a pthread.
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    return unexpected(
        fmt::format("unable to create thread with 8MiB stack: {}", base::os_error_text(error)));
  }
  int error = pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  // The thread owns this only if pthread_create succeeds; on any failure it is deleted below.
  auto* owned = new std::function<void()>(std::move(fn));
  // A failed stack-size setting skips the create, and the same error path reports it.
  if (error == 0) error = pthread_create(&thread, &attributes, run_function, owned);
  // Destroying the attributes here does not affect the thread, which pthread_create has already
  // started with them.
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete owned;
    return unexpected(
        fmt::format("unable to create thread with 8MiB stack: {}", base::os_error_text(error)));
  }
  // The result is ignored, since a missing thread name does not stop the run.
  pthread_setname_np(thread, "nuvex-context");
  if (const int join_error = pthread_join(thread, nullptr); join_error != 0) {
    return unexpected(
        fmt::format("failed to join the context thread: {}", base::os_error_text(join_error)));
  }
  return {};
}

// Uses raw write(), retrying short writes and giving up on error. _Exit then ends the process
// without running atexit handlers or static destructors.
void fatal(std::string_view message) {
  const std::string line = fmt::format("{}\n", message);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::_Exit(kFatalExitStatus);
}

void fatal_run_failed(std::string_view host_error) {
  fatal(fmt::format("failed to run Nuvex Debug: {}", host_error));
}

}  // namespace nuvex::backend
