// The page's calls into the shell: the bridge's secret, the answers, the shell services and the
// script messages that carry the calls.
#include "dialogs.hpp"
#include "rules.hpp"
#include "window_parts.hpp"

#include <nuvex/base/os_error.hpp>
#include <nuvex/log/log.hpp>

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nuvex::shell::detail {

// A fresh secret per launch: only the script the shell injected into the main frame knows it.
Expected<std::string, std::string> make_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(
          fmt::format("no random bytes for the bridge: {}", base::os_error_message(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

namespace {

// ---- answers -------------------------------------------------------------------------------

// One pending answer to the page. Touched only on the main thread; one that is dropped
// elsewhere (the loop has ended) is left for process exit rather than freed off-thread.
struct PageReply {
  PageReply(WebKitScriptMessageReply* page_reply, JSCContext* context, std::thread::id main)
      : reply(webkit_script_message_reply_ref(page_reply)),
        js(JSC_CONTEXT(g_object_ref(context))),
        main_thread(main) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::thread::id main_thread;

  void send(const Answer& answer) const {
    std::string text = encode_answer(answer);
    const GObjectPtr<JSCValue> value(jsc_value_new_string(js, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }

  ~PageReply() {
    if (std::this_thread::get_id() != main_thread) return;
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

Reply make_reply(Shell& shell, std::string name, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(value), shell.main_thread);
  std::weak_ptr<GtkMainThreadHop> hop = shell.hop;
  return {std::move(name), [hop, page](Answer answer) {
            if (auto target = hop.lock()) {
              target->post([page, answer = std::move(answer)] { page->send(answer); });
            }
          }};
}

// ---- shell services ------------------------------------------------------------------------

// A file dialog's answer: the chosen path, or null when it was cancelled.
void answer_path(const Reply& reply, const std::optional<std::string>& path) {
  if (path) {
    answer_value(reply, *path);
  } else {
    answer_value(reply, nullptr);
  }
}

void run_service(Shell& shell, const BridgeCall& call, const Reply& reply) {
  auto service = authorise_service(shell.context.window.label, call.name);
  if (!service) {
    NUVEX_WARN(log_target, "shell service refused", nuvex::log::text("service", call.name));
    reply.error(service.error());
    return;
  }
  switch (*service) {
    case config::ShellService::app_version:
      answer_value(reply, std::string(shell.context.version_text));
      return;
    case config::ShellService::event_listen:
      answer_value(reply, nullptr);  // listeners live in the page; the grant lets events reach it
      return;
    case config::ShellService::dialog_open:
    case config::ShellService::dialog_save: {
      auto options = parse_dialog_options(call.args.value());
      if (!options) {
        reply.error(options.error());
        return;
      }
      auto kind = *service == config::ShellService::dialog_save ? FileDialogKind::save
                                                                : FileDialogKind::open;
      if (shell.options.automation && !shell.options.scripted_dialogs.empty()) {
        answer_path(reply, take_scripted_answer(shell.options.scripted_dialogs, kind, *options));
        return;
      }
      show_file_dialog(
          GTK_WINDOW(shell.window), kind, *options,
          [reply](const std::optional<std::string>& path) { answer_path(reply, path); });
      return;
    }
    case config::ShellService::window_close:
      answer_value(reply, nullptr);
      // After the answer has gone out: the hop runs its functions in order.
      shell.hop->post([window = shell.window] { gtk_window_close(GTK_WINDOW(window)); });
      return;
    case config::ShellService::dialog_message:
    case config::ShellService::dialog_ask:
    case config::ShellService::dialog_confirm: break;  // never granted, so never here
  }
  reply.error(fmt::format("shell service {} is not granted to window {}", call.name,
                          shell.context.window.label));
}

}  // namespace

// ---- the bridge ----------------------------------------------------------------------------

void refuse(WebKitScriptMessageReply* reply, std::string_view why) {
  NUVEX_WARN(log_target, "bridge message refused", nuvex::log::display("reason", why));
  std::string text(why);
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // Only the app's own page in the main frame may call: the document must be on the app's
  // origin and the message must carry the secret that only the main frame's script holds.
  if (!page_is_app(shell)) {
    refuse(reply, "the page is not the app's own");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    refuse(reply, "bridge message is not text");
    return TRUE;
  }
  // The message is read once, from WebKit's copy of the text, and its arguments go on parsed.
  // Whatever the reader throws refuses this message alone.
  const std::unique_ptr<char, decltype(&g_free)> raw(jsc_value_to_string(value), &g_free);
  auto call = [&]() -> Expected<BridgeCall, std::string> {
    try {
      return parse_bridge_message(raw ? std::string_view(raw.get()) : std::string_view(),
                                  shell.token);
    } catch (const std::exception&) {
      return unexpected(std::string("bridge message is not a JSON object"));
    }
  }();
  if (!call) {
    refuse(reply, call.error());
    return TRUE;
  }

  Reply answer = make_reply(shell, call->name, value, reply);
  if (call->kind == BridgeCall::Kind::service) {
    run_service(shell, *call, answer);
    return TRUE;
  }
  try {
    shell.options.commands(call->name, std::move(call->args), answer);
  } catch (const std::exception& e) {
    answer.error(fmt::format("command {} failed: {}", call->name, e.what()));
  } catch (...) {
    answer.error(fmt::format("command {} failed", call->name));
  }
  return TRUE;
}

}  // namespace nuvex::shell::detail
