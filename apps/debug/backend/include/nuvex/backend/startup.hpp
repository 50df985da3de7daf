#pragma once
// The start-up pieces every host shares: logging, the context thread and fatal exits.

#include <nuvex/base/expected.hpp>
#include <nuvex/log/log_file.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nuvex::backend {

/// Exit status of every fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;

/// Stack size of the thread that builds the application context.
inline constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;

/// The line written to standard error when building the application context fails.
inline constexpr std::string_view kContextBuildFailed =
    "error while building the application context: creation failed";

/// Arenas the C allocator may keep: one.
inline constexpr int kMallocArenas = 1;

/// Keeps the C allocator to kMallocArenas arenas; called first thing, before any thread starts.
/// Under a flood the received-data queue fills its ring of batches, built on whichever worker
/// thread runs the channel's task; with an arena per thread every arena kept its own high-water
/// mark of freed batches, and the process grew by a multiple of the ring. Returns false when the
/// allocator refused (a sanitizer's allocator, for one).
bool limit_malloc_arenas();

/// Opens the log file (beside the executable, else in the temporary folder) and, only when one
/// opened, installs the subscriber with the filter read from `filter_raw` (the raw NUVEX_LOG
/// value, null when unset). Returns the log file's path, or none (then nothing is logged).
std::optional<std::filesystem::path> start_logging(const log::LogFileEnvironment& environment,
                                                   const char* filter_raw);

/// start_logging for this process: /proc/self/exe, TMPDIR and NUVEX_LOG.
std::optional<std::filesystem::path> start_logging();

/// Runs `fn` on a new thread with an 8 MiB stack and waits for it to end. Fails with
/// "unable to create thread with 8MiB stack: {system error}" when the thread cannot start.
Expected<void, std::string> run_on_large_stack(std::function<void()> fn);

/// The fatal error report: `message` and a line feed on standard error, exit status 101.
[[noreturn]] void fatal(std::string_view message);

/// The fatal report of a host whose event loop cannot start: "failed to run Nuvex Debug: {}".
[[noreturn]] void fatal_run_failed(std::string_view host_error);

/// Builds the application context on the context thread and returns it. `build` returns an
/// Expected; a failure (or an exception) writes kContextBuildFailed to standard error and exits
/// with 101; a thread that cannot start is fatal with the text of run_on_large_stack.
template <class Build>
auto build_on_context_thread(Build&& build) {
  using Result = std::invoke_result_t<Build&>;
  std::optional<Result> result;
  auto started = run_on_large_stack([&] {
    try {
      result.emplace(build());
    } catch (const std::exception&) {
      result.reset();
    }
  });
  if (!started) fatal(started.error());
  if (!result || !result->has_value()) fatal(kContextBuildFailed);
  return std::move(**result);
}

}  // namespace nuvex::backend
