/*
 * Answers the update commands: run_update_task picks a handler by command, and each handler reads
 * its text arguments in order, answering with the first reading error it meets. The check and the
 * download run their update library call on the blocking executor, so the coroutine's thread is
 * not held while the network is used, and then turn the outcome into a JSON or error answer. A
 * download reports its progress through an emitter that posts each report to the event sink from
 * the downloading thread. Apply is called directly on the coroutine, without the blocking
 * executor.
 */
#include "handlers.hpp"

#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/payloads.hpp>

#include <nuvex/runtime/blocking.hpp>
#include <nuvex/update/commands.hpp>

#include <nlohmann/json.hpp>

#include <future>

namespace nuvex::backend::detail {
namespace {

// Compact output (indent -1), and bytes that are not valid UTF-8 are replaced instead of making
// dump throw.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<Answer> update_check(CommandContext& context, const ArgReader& args) {
  auto base = args.optional_text("base");
  if (!base) co_return answer_error(base.error());
  auto product = args.text("product");
  if (!product) co_return answer_error(product.error());
  auto channel = args.text("channel");
  if (!channel) co_return answer_error(channel.error());
  auto current = args.text("current");
  if (!current) co_return answer_error(current.error());
  // Named, not a temporary inside co_await (gcc 12 mishandles those).
  auto job = [&] { return update::update_check(*base, *product, *channel, *current); };
  auto outcome = co_await runtime::run_blocking(context.blocking, job);
  nlohmann::ordered_json out;
  // A falsy outcome means the background task itself failed; check_task_failed() is then
  // serialized in its place, so the answer is JSON either way.
  to_json(out, outcome ? *outcome : update::check_task_failed());
  co_return answer_json(dump(out));
}

// Emits each progress report from the downloading thread and waits until it is on its way, so
// reports keep their order and a stalled page slows the download instead of piling them up.
update::ProgressFn progress_emitter(CommandContext& context) {
  std::shared_ptr<EventSink> sink = context.events();
  // Without a sink the ProgressFn is empty, and the download runs with no reports.
  if (!sink) return {};
  // The sink is captured as a shared_ptr by value, so it stays alive for as long as the
  // downloading thread holds the callback.
  return [sink, executor = context.executor](const update::UpdateProgress& progress) {
    try {
      std::future<bool> posted = asio::co_spawn(
          executor,
          sink->emit(std::string(kUpdateProgressEvent),
                     update_progress_payload(progress.downloaded, progress.total)),
          asio::use_future);
      // Blocks the downloading thread until the emit coroutine has finished, which keeps the
      // reports in order.
      posted.wait();
    } catch (...) {
      // the report is lost; the download goes on
    }
  };
}

asio::awaitable<Answer> update_download(CommandContext& context, const ArgReader& args) {
  auto url = args.text("url");
  if (!url) co_return answer_error(url.error());
  auto sha256 = args.text("sha256");
  if (!sha256) co_return answer_error(sha256.error());
  auto filename = args.text("filename");
  if (!filename) co_return answer_error(filename.error());
  const update::ProgressFn progress = progress_emitter(context);
  // Capturing by reference works because this coroutine frame stays suspended until run_blocking
  // has finished the job.
  auto job = [&] { return update::update_download(*url, *sha256, *filename, progress); };
  auto result = co_await runtime::run_blocking(context.blocking, job);
  // There are two levels of failure: the outer one is the background task failing, the inner one
  // is the download's own error.
  if (!result) co_return answer_error(update::download_task_failed(result.error().to_string()));
  if (!*result) co_return answer_error(std::move(*result).error());
  co_return answer_json(json_string(**result));
}

}  // namespace

asio::awaitable<Answer> run_update_task(CommandContext& context, Command command,
                                        const ArgReader& args) {
  switch (command) {
    case Command::UpdateCheck: co_return co_await update_check(context, args);
    case Command::UpdateDownload: co_return co_await update_download(context, args);
    case Command::UpdateApply: {
      auto path = args.text("newPath");
      if (!path) co_return answer_error(path.error());
      // Runs inline on the coroutine, not through run_blocking.
      auto applied = update::update_apply(*path);
      co_return applied ? answer_null() : answer_error(std::move(applied).error());
    }
    default: break;
  }
  // Reached through default, for any command that has no update handler here.
  co_return answer_error(command_not_found(command_name(command)));
}

}  // namespace nuvex::backend::detail
