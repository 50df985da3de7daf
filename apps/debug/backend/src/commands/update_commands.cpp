#include "command_builders.hpp"
#include "handlers.hpp"

#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/payloads.hpp>
#include <nuvex/log/log.hpp>

#include <nuvex/runtime/blocking.hpp>
#include <nuvex/update/commands.hpp>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace nuvex::backend::detail {
namespace {

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

asio::awaitable<Answer> update_check(CommandContext& context, OptionalText base,
                                     std::string product, std::string channel,
                                     std::string current) {
  if (!base && !context.update_site.empty()) base = context.update_site;
  auto outcome = co_await runtime::run_blocking(context.blocking, [&] {
    return update::update_check(base, product, channel, current, context.transfers.get_token());
  });
  nlohmann::ordered_json out;
  to_json(out, outcome ? *outcome : update::check_task_failed());
  co_return answer_json(dump(out));
}

namespace {

// One report's way to the page: done once the sink has taken it.
class HandOver {
 public:
  void done() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  // Until the report is on its way, or a stop is asked for (the host's loop may be gone then).
  void wait(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool done_ = false;
};

// Emits each progress report from the downloading thread and waits until it is on its way, so
// reports keep their order and a stalled page slows the download instead of piling them up.
// The end of the session ends the wait.
update::ProgressFn progress_emitter(CommandContext& context) {
  std::shared_ptr<EventSink> sink = context.events();
  if (!sink) return {};
  return [sink, executor = context.executor,
          stop = context.transfers.get_token()](const update::UpdateProgress& progress) {
    try {
      auto hand_over = std::make_shared<HandOver>();
      asio::co_spawn(executor,
                     sink->emit(std::string(kUpdateProgressEvent),
                                update_progress_payload(progress.downloaded, progress.total)),
                     [hand_over](const std::exception_ptr&, bool) { hand_over->done(); });
      hand_over->wait(stop);
    } catch (const std::exception& error) {
      // the report is lost; the download goes on
      NUVEX_WARN("nuvex_debug_app", "update progress report lost", log::err("error", error.what()));
    } catch (...) {
      NUVEX_WARN("nuvex_debug_app", "update progress report lost");
    }
  };
}

}  // namespace

asio::awaitable<Answer> update_download(CommandContext& context, std::string url,
                                        std::string sha256, std::string filename,
                                        std::optional<std::uint64_t> size) {
  const update::ProgressFn progress = progress_emitter(context);
  update::DownloadSetup setup;
  setup.http.stop = context.transfers.get_token();
  auto job = [&] { return update::update_download(url, sha256, filename, size, progress, setup); };
  auto result = co_await runtime::run_blocking(context.blocking, job);
  if (!result) co_return answer_error(update::download_task_failed(result.error().to_string()));
  if (!*result) co_return answer_error(std::move(*result).error());
  co_return answer_json(json_string(**result));
}

asio::awaitable<Answer> update_apply(CommandContext&, std::string new_path) {
  auto applied = update::update_apply(new_path);
  co_return applied ? answer_null() : answer_error(std::move(applied).error());
}

}  // namespace nuvex::backend::detail
