/*
 * Owns the runtime, a channel manager held in a shared AppState, and a CommandContext that the
 * backend and every running command share. A command is looked up by name in the command table and
 * then either runs on the caller's thread, answered before dispatch returns, or is spawned on the
 * worker executor and answers when its task ends. setup_hook stores the event sink and starts one
 * forwarder per manager subscription. shutdown closes the channels opened through commands,
 * releases the state so the manager's queues close, and waits a bounded time for the forwarders to
 * drain.
 */
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/backend.hpp>
#include <nuvex/backend/commands.hpp>
#include <nuvex/backend/forwarders.hpp>
#include <nuvex/backend/startup.hpp>
#include <nuvex/base/utf8.hpp>

#include "command_builders.hpp"
#include "command_context.hpp"

#include <nuvex/log/log.hpp>

#include <fmt/format.h>

#include <exception>
#include <system_error>

namespace nuvex::backend {
namespace {

using detail::CommandContext;

constexpr char kTarget[] = "nuvex_debug_app";

// Builds the error text of a failed command; for example, name read_text_file and what "x" give
// "command read_text_file failed: x".
std::string failed_text(const Command& command, std::string_view what) {
  return fmt::format("command {} failed: {}", command.name, what);
}

// One spawned command: reads its arguments, runs, answers once. An exception becomes the
// answer; a task torn down before it answers is answered by the Responder itself.
asio::awaitable<void> command_task(std::shared_ptr<CommandContext> context, const Command& command,
                                   CommandArgs args, Responder reply) {
  Answer answer;
  try {
    // The arguments are read inside the try, so a throw while building the reader, reading a value
    // or running the handler becomes an error answer rather than escaping the task.
    const ArgReader reader(command.name, args.value());
    answer = co_await command.run_task(*context, reader);
  } catch (const std::system_error& error) {
    // Only cancellation is rethrown, so it unwinds the coroutine without an answer; every other
    // system error is answered like any exception.
    if (error.code() == asio::error::operation_aborted) throw;  // torn down
    answer = detail::answer_error(failed_text(command, error.what()));
  } catch (const std::exception& error) {
    answer = detail::answer_error(failed_text(command, error.what()));
  } catch (...) {
    answer = detail::answer_error(failed_text(command, "unknown exception"));
  }
  // Reached on every path except the rethrown cancellation, so the Responder is answered exactly
  // once.
  reply.answer(std::move(answer));
}

}  // namespace

namespace detail {

// The first field marks success; a null result travels as the JSON text null, while error answers
// carry plain text.
Answer answer_null() { return Answer{true, "null"}; }
Answer answer_json(std::string json_text) { return Answer{true, std::move(json_text)}; }
Answer answer_error(std::string text) { return Answer{false, std::move(text)}; }

}  // namespace detail

std::unique_ptr<Backend> Backend::start(BackendOptions options) {
  // The log path may be absent; it is kept only so that setup_hook can report it.
  std::optional<std::filesystem::path> log_path = start_logging();
  return std::make_unique<Backend>(std::move(log_path), std::move(options));
}

Backend::Backend(std::optional<std::filesystem::path> log_path, BackendOptions options)
    : log_path_(std::move(log_path)),
      runtime_(
          std::make_unique<runtime::Runtime>(options.worker_threads, options.blocking_threads)) {
  // The manager runs on the runtime, and its event queues are sized by rx_ring_bytes; the context
  // becomes the state's only holder here, so release_state can later drop the manager's handle.
  auto manager = debug_core::ChannelManager::create(
      *runtime_, debug_core::EventQueues::create(options.rx_ring_bytes));
  auto state = std::make_shared<const AppState>(AppState{std::move(manager)});
  context_ = std::make_shared<CommandContext>(std::move(state), runtime_->executor(),
                                              runtime_->blocking_executor());
  context_->update_site = std::move(options.update_site);
}

Backend::~Backend() {
  // Transfers first, so the blocking pool that is joined below holds no download; then the
  // workers, so no task runs while the manager and the context go away.
  stop_transfers();
  runtime_->stop();
  forwarders_.clear();
  context_.reset();
  runtime_.reset();
}

std::shared_ptr<const AppState> Backend::state() const { return context_->state(); }

// Returns false only for an unknown name; a known command returns true even when it fails, because
// the failure goes to reply.
bool Backend::dispatch_command(std::string_view name, CommandArgs args, Responder reply) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (!command->runs_inline()) {
    // The task takes its own copy of the context pointer, so the context stays alive while the
    // task runs; the command reference points into the static table and never dangles.
    runtime::spawn(context_->executor,
                   command_task(context_, *command, std::move(args), std::move(reply)));
    return true;
  }
  Answer answer;
  try {
    const ArgReader reader(command->name, args.value());
    answer = command->run_inline(*context_, reader);
  } catch (const std::exception& error) {
    answer = detail::answer_error(failed_text(*command, error.what()));
  } catch (...) {
    answer = detail::answer_error(failed_text(*command, "unknown exception"));
  }
  reply.answer(std::move(answer));
  return true;
}

bool Backend::dispatch_command(std::string_view name, std::string_view args_json, Responder reply) {
  // The arguments are read out only later, inside dispatch_command's try blocks.
  return dispatch_command(name, CommandArgs::from_text(args_json), std::move(reply));
}

void Backend::handle_command(std::string_view name, CommandArgs args, const Responder& reply) {
  // The Responder is copied into dispatch_command, so reply is still usable here when the name is
  // not found.
  if (!dispatch_command(name, std::move(args), reply)) reply.error(command_not_found(name));
}

void Backend::handle_command(std::string_view name, std::string_view args_json,
                             const Responder& reply) {
  handle_command(name, CommandArgs::from_text(args_json), reply);
}

void Backend::setup_hook(const std::shared_ptr<EventSink>& events) {
  if (log_path_) {
    NUVEX_INFO(kTarget, fmt::format("logging to {}", base::utf8_lossy(log_path_->native())));
  }
  context_->set_events(events);
  std::shared_ptr<debug_core::ChannelManager> manager = context_->manager();
  // Once the state is released there is no manager: the sink is stored but no forwarder starts.
  if (!manager) return;
  const asio::any_io_executor& executor = context_->executor;
  // Each forwarder runs on the worker executor; its handle is kept so shutdown can wait on it and
  // the destructor can drop it.
  forwarders_.push_back(
      runtime::spawn(executor, forward_rx_events(manager->subscribe_rx(), events)));
  forwarders_.push_back(
      runtime::spawn(executor, forward_tx_events(manager->subscribe_tx(), events)));
  forwarders_.push_back(
      runtime::spawn(executor, forward_state_events(manager->subscribe_state(), events)));
  forwarders_.push_back(
      runtime::spawn(executor, forward_peer_events(manager->subscribe_peer(), events)));
  forwarders_.push_back(
      runtime::spawn(executor, forward_progress_events(manager->subscribe_progress(), events)));
}

std::vector<core::ChannelId> Backend::open_channel_ids() const { return context_->open_ids(); }

void Backend::stop_transfers() { context_->transfers.request_stop(); }

asio::awaitable<void> Backend::shutdown(std::chrono::milliseconds drain) {
  stop_transfers();
  // A local copy keeps the context alive across the suspensions below.
  std::shared_ptr<CommandContext> context = context_;
  if (std::shared_ptr<debug_core::ChannelManager> manager = context->manager()) {
    // open_ids returns a snapshot, so channel_closed may erase ids while the loop runs; close
    // results are ignored and each id is unregistered regardless.
    for (const core::ChannelId id : context->open_ids()) {
      (void)co_await manager->close(id);
      context->channel_closed(id);
    }
  }
  // With the last handles gone the manager's queues close, and each forwarder ends once it
  // has emitted what its queue still holds.
  context->release_state();
  // One deadline is shared by all forwarders. With a drain of 100 ms, if the first forwarder takes
  // 80 ms the second gets at most 20 ms, and once no time is left the rest are not waited for.
  const auto deadline = std::chrono::steady_clock::now() + drain;
  for (const runtime::TaskHandle& forwarder : forwarders_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    (void)co_await runtime::finished_within(forwarder, left);
  }
}

}  // namespace nuvex::backend
