// A window host for the window tests: the real shell with a small command handler of its own,
// so the tests can make events and answers come from another thread, as the backend will.
//   probe_emit {event, payload (JSON text), count, base64Bytes}: emits `count` events from a
//   worker thread, the n-th with every "@n" of the payload replaced by n (its "bytes" strings
//   base64 when base64Bytes is true), then answers from that thread how many were emitted.
#include <nuvex/shell/shell.hpp>

#include <fmt/format.h>
#include <asio.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

int run_probe(int argc, char** argv) {
  auto context = nuvex::shell::build_app_context();
  if (!context) return 101;

  asio::io_context worker;
  auto keep_running = asio::make_work_guard(worker);
  std::thread worker_thread([&worker] { worker.run(); });
  std::optional<nuvex::shell::EventEmitter> events;

  nuvex::shell::ShellOptions options;
  options.automation = nuvex::shell::automation_requested(argc, argv);
  options.scripted_dialogs = nuvex::shell::scripted_dialogs_requested(argc, argv);
  options.setup = [&events](const nuvex::shell::ShellServices& services) {
    events.emplace(services.events);
  };
  options.commands = [&](const std::string& name, const nuvex::backend::CommandArgs& args,
                         const nuvex::shell::Reply& reply) {
    if (name != "probe_emit") {
      reply.error(nuvex::backend::command_not_found(name));
      return;
    }
    const nuvex::backend::JsonView values = args.value();
    const auto event_value = values.find("event");
    const auto payload_value = values.find("payload");
    const auto count_value = values.find("count");
    const auto base64_value = values.find("base64Bytes");
    const bool base64_bytes = base64_value &&
                              base64_value->kind() == nuvex::backend::JsonKind::boolean &&
                              base64_value->boolean();
    std::string event(event_value ? event_value->string() : "");
    std::string payload(payload_value && payload_value->is_string() ? payload_value->string()
                                                                    : "null");
    int count = count_value ? static_cast<int>(count_value->unsigned_value()) : 1;
    const nuvex::shell::EventEmitter& emitter = *events;
    asio::co_spawn(
        worker,
        [emitter, event, payload, count, base64_bytes, reply]() -> asio::awaitable<void> {
          int sent = 0;
          for (int i = 0; i < count; ++i) {
            std::string text = payload;
            for (std::size_t at = text.find("@n"); at != std::string::npos;
                 at = text.find("@n", at)) {
              text.replace(at, 2, std::to_string(i));
            }
            if (co_await emitter.emit_json(event, std::move(text), base64_bytes)) ++sent;
          }
          nuvex::shell::answer_value(reply, sent);
        },
        asio::detached);
  };

  auto status = nuvex::shell::run(*context, std::move(options));
  keep_running.reset();
  worker.stop();
  worker_thread.join();
  if (!status) {
    fmt::print(stderr, "failed to run Nuvex Debug: {}\n", status.error());
    return 101;
  }
  return *status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_probe(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell probe: %s\n", e.what());
    return 101;
  }
}
