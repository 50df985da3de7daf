#pragma once
// The application backend as a host runs it: state, runtime, dispatcher, forwarders.
//
// A host's main is, in order:
//   auto backend = Backend::start();           // log file, subscriber, queues, manager, state
//   ... build its own context (the window's on the context thread) ...
//   run its event loop on the main thread; when it starts: backend->setup_hook(sink);
//   for every page call, on the main thread: backend->handle_command(name, args, responder);

#include <nuvex/backend/app_state.hpp>
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/host.hpp>
#include <nuvex/core/ids.hpp>
#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::backend {

namespace detail {
struct CommandContext;
}  // namespace detail

/// How a host wants its backend: the runtime's size, the update site, the received-data backlog.
struct BackendOptions {
  std::size_t worker_threads = 0;    ///< 0: the runtime's default
  std::size_t blocking_threads = 0;  ///< 0: the runtime's default
  /// Where an update check goes when the page names no site; empty: the built-in release site.
  /// Only the window's automation tests set it (to a local server).
  std::string update_site;
  /// The most bytes of received batches kept for a forwarder that fell behind.
  std::size_t rx_ring_bytes = debug_core::default_rx_ring_bytes;
};

/// The backend of one process: the runtime, the manager in its AppState, the dispatcher.
class Backend {
 public:
  /// Start-up up to the host: start_logging() for this process, then the runtime, the five
  /// queues, the channel manager and the AppState.
  static std::unique_ptr<Backend> start(BackendOptions options = {});

  /// A backend whose logging was set up by the caller (start_logging() by the window, which adds
  /// the platform's records to it; tests); `log_path` is what the setup hook reports.
  explicit Backend(std::optional<std::filesystem::path> log_path, BackendOptions options = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  /// The log file in use, if any.
  const std::optional<std::filesystem::path>& log_path() const noexcept { return log_path_; }
  /// The application state (its manager).
  std::shared_ptr<const AppState> state() const;
  /// The runtime the tasks and forwarders run on.
  runtime::Runtime& runtime() noexcept { return *runtime_; }

  /// Serves one call if `name` is one of the 21 commands and returns true; the call is then
  /// answered exactly once through `reply`, at once (inline commands, on this thread) or later
  /// from a runtime task. Returns false without touching `reply` for any other name. `args`
  /// are the arguments as the host parsed them with the rest of its message (the page sends
  /// an object); they are read once, straight into the handler's values. Call it on the host's
  /// main thread.
  bool dispatch_command(std::string_view name, CommandArgs args, Responder reply);
  /// The same for arguments given as JSON text.
  bool dispatch_command(std::string_view name, std::string_view args_json, Responder reply);
  /// dispatch_command, answering command_not_found(name) for a name it does not know.
  void handle_command(std::string_view name, CommandArgs args, const Responder& reply);
  /// The same for arguments given as JSON text.
  void handle_command(std::string_view name, std::string_view args_json, const Responder& reply);

  /// The setup hook: logs "logging to {}" when there is a log file, then subscribes to the five
  /// queues and starts their forwarders, emitting into `events`. Call once, on the main thread,
  /// when the host's event loop starts.
  void setup_hook(const std::shared_ptr<EventSink>& events);

  /// Ids of the channels opened through open_channel and not closed through close_channel.
  std::vector<core::ChannelId> open_channel_ids() const;

  /// Ends every update check and download under way at once (each answers its failure; a
  /// download keeps its partial file for a later resume) and every later one before it
  /// connects. The first step of the end of a session; shutdown() takes it too.
  void stop_transfers();

  /// Ends the session: stop_transfers(), closes every channel in open_channel_ids(), releases
  /// the manager so its queues close, and waits up to `drain` for the forwarders to emit what
  /// they still hold. No command may be dispatched afterwards.
  asio::awaitable<void> shutdown(std::chrono::milliseconds drain);

 private:
  std::optional<std::filesystem::path> log_path_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<detail::CommandContext> context_;
  std::vector<runtime::TaskHandle> forwarders_;
};

}  // namespace nuvex::backend
