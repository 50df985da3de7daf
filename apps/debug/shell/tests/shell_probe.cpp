// A window host for the window tests: the real shell with a small command handler of its own,
// so the tests can make events and answers come from another thread, as the backend will.
//   probe_emit {event, payload (JSON text), count, attachedBytes}: emits `count` events from a
//   worker thread, the n-th with every "@n" of the payload replaced by n (with attachedBytes, its
//   "bytes" lists of numbers written in the backend's attached form, as received data is), then
//   answers from that thread how many were emitted.
#include <nuvex/shell/shell.hpp>

#include <fmt/format.h>
#include <asio.hpp>

#include <nuvex/backend/json_writer.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// `text` with each "bytes":[n,...] written as the backend writes received data for the window.
std::string attach_bytes(const std::string& text) {
  constexpr std::string_view key = "\"bytes\":[";
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = text.find(key); found != std::string::npos; found = text.find(key, at)) {
    const std::size_t end = text.find(']', found);
    if (end == std::string::npos) break;
    out.append(text, at, found - at + key.size() - 1);
    std::vector<std::uint8_t> bytes;
    const std::string list = text.substr(found + key.size(), end - found - key.size());
    for (std::size_t from = 0; from < list.size();) {
      const std::size_t comma = std::min(list.find(',', from), list.size());
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(list.substr(from, comma - from))));
      from = comma + 1;
    }
    nuvex::backend::append_json_bytes(out, bytes, nuvex::backend::BytesForm::attached);
    at = end + 1;
  }
  out.append(text, at);
  return out;
}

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
    const auto attached_value = values.find("attachedBytes");
    const bool attached = attached_value &&
                          attached_value->kind() == nuvex::backend::JsonKind::boolean &&
                          attached_value->boolean();
    std::string event(event_value ? event_value->string() : "");
    std::string payload(payload_value && payload_value->is_string() ? payload_value->string()
                                                                    : "null");
    int count = count_value ? static_cast<int>(count_value->unsigned_value()) : 1;
    const nuvex::shell::EventEmitter& emitter = *events;
    asio::co_spawn(
        worker,
        [emitter, event, payload, count, attached, reply]() -> asio::awaitable<void> {
          int sent = 0;
          for (int i = 0; i < count; ++i) {
            std::string text = payload;
            for (std::size_t at = text.find("@n"); at != std::string::npos;
                 at = text.find("@n", at)) {
              text.replace(at, 2, std::to_string(i));
            }
            if (attached) text = attach_bytes(text);
            if (co_await emitter.emit_json(event, std::move(text), attached)) ++sent;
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
