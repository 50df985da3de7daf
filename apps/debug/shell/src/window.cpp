// The window: GTK 3 top-level holding one WebKit view that shows the embedded page.
#include <nuvex/shell/shell.hpp>

#include "dialogs.hpp"
#include "gobject_ptr.hpp"
#include "gtk_hop.hpp"
#include "rules.hpp"

#include <nuvex/base/os_error.hpp>
#include <nuvex/log/log.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nuvex::shell {

namespace detail {
std::string_view bridge_script();  // generated from bridge/bridge.js
}

namespace {

using detail::BridgeCall;
using detail::GtkMainThreadHop;

constexpr const char* log_target = "nuvex_debug_app::shell";
constexpr const char* message_channel = "nuvex";
constexpr std::string_view token_marker = "@NUVEX_BRIDGE_TOKEN@";
// The one function events enter the page by; the event and its payload are arguments. The
// second form tells it the payload's byte lists are base64 (the view takes no boolean argument).
constexpr const char* dispatch_body =
    "if (typeof window.__nuvexDispatch === 'function') window.__nuvexDispatch(event, payload, "
    "false);";
constexpr const char* dispatch_base64_body =
    "if (typeof window.__nuvexDispatch === 'function') window.__nuvexDispatch(event, payload, "
    "true);";

using detail::GObjectPtr;

// Everything the window's callbacks share; lives on run()'s stack for the whole loop.
struct Shell {
  Shell(const AppContext& app, ShellOptions shell_options, std::string bridge_token)
      : context(app), options(std::move(shell_options)), token(std::move(bridge_token)) {}

  const AppContext& context;
  ShellOptions options;
  std::string token;
  std::shared_ptr<GtkMainThreadHop> hop = std::make_shared<GtkMainThreadHop>();
  std::optional<EventEmitter> events;
  std::thread::id main_thread = std::this_thread::get_id();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<GCancellable> cancellable;
};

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

bool page_is_app(const Shell& shell) {
  const char* uri = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
  return uri != nullptr && detail::is_app_uri(uri);
}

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
    std::string text = detail::encode_answer(answer);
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
  return Reply(std::move(name), [hop, page](Answer answer) {
    if (auto target = hop.lock()) {
      target->post([page, answer = std::move(answer)] { page->send(answer); });
    }
  });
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
  auto service = detail::authorise_service(shell.context.window.label, call.name);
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
      auto options = detail::parse_dialog_options(call.args.value());
      if (!options) {
        reply.error(options.error());
        return;
      }
      auto kind = *service == config::ShellService::dialog_save ? detail::FileDialogKind::save
                                                                : detail::FileDialogKind::open;
      if (shell.options.automation && !shell.options.scripted_dialogs.empty()) {
        answer_path(reply,
                    detail::take_scripted_answer(shell.options.scripted_dialogs, kind, *options));
        return;
      }
      detail::show_file_dialog(
          GTK_WINDOW(shell.window), kind, *options,
          [reply](std::optional<std::string> path) { answer_path(reply, path); });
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
  Expected<BridgeCall, std::string> call =
      unexpected(std::string("bridge message is not a JSON object"));
  try {
    call = detail::parse_bridge_message(raw ? std::string_view(raw.get()) : std::string_view(),
                                        shell.token);
  } catch (const std::exception&) {
    // answered below as a message that is not one
  }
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

// ---- events --------------------------------------------------------------------------------

struct EventDone {
  std::function<void()> taken;
};

void on_event_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventDone> done(static_cast<EventDone*>(data));
  GError* error = nullptr;
  const GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error));
  if (error) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      NUVEX_DEBUG(log_target, "event not delivered", nuvex::log::err("error", error->message));
    }
    g_error_free(error);
  }
  done->taken();
}

// `text` as a string value, neither copied nor read again: its writer guarantees UTF-8 with no
// NUL inside (see EventEmitter), where g_variant_new_string would check and copy every byte.
GVariant* trusted_string(std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1, [](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

void deliver_event(Shell& shell, PageEvent event, std::function<void()> taken) {
  if (!page_is_app(shell) ||
      !config::is_granted(shell.context.window.label, config::ShellService::event_listen)) {
    taken();
    return;
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload",
                        trusted_string(std::move(event.payload_json)));
  const char* body = event.base64_bytes ? dispatch_base64_body : dispatch_body;
  // The view only reads the arguments and never takes the floating reference, so a floating
  // value handed to it was never freed: the program grew by every payload it delivered.
  // Owned here and released once the call has read them.
  GVariant* values = g_variant_ref_sink(g_variant_builder_end(&arguments));
  webkit_web_view_call_async_javascript_function(shell.view, body, -1, values, nullptr, nullptr,
                                                 shell.cancellable.get(), on_event_done,
                                                 new EventDone{std::move(taken)});
  g_variant_unref(values);
}

// ---- serving the page ----------------------------------------------------------------------

void respond(WebKitURISchemeRequest* request, guint status, const char* reason,
             std::string_view mime, std::vector<std::uint8_t> body) {
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const GObjectPtr<WebKitURISchemeResponse> owned_response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  WebKitURISchemeResponse* response = owned_response.get();
  webkit_uri_scheme_response_set_status(response, status, reason);
  std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string policy(detail::content_security_policy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_bytes_unref(bytes);
}

std::vector<std::uint8_t> text_body(std::string_view text) { return {text.begin(), text.end()}; }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const Shell& shell = *static_cast<const Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || !detail::is_app_uri(uri)) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", text_body("not found"));
    return;
  }
  auto served = shell.context.assets->resolve(path ? path : "/");
  if (!served) {
    if (served.error() == AssetError::not_found) {
      respond(request, 404, "Not Found", "text/plain; charset=utf-8", text_body("not found"));
    } else {
      NUVEX_ERROR(log_target, "embedded file is corrupt",
                  nuvex::log::text("path", path ? path : "/"));
      respond(request, 500, "Internal Server Error", "text/plain; charset=utf-8",
              text_body("corrupt"));
    }
    return;
  }
  respond(request, 200, "OK", served->mime, std::move(served->bytes));
}

// ---- policies ------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && detail::is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        NUVEX_WARN(log_target, "navigation refused", nuvex::log::text("uri", uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      NUVEX_WARN(log_target, "new window refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Something the view cannot show would become a download: refuse it.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // alert, confirm and prompt are not granted: nothing is shown, confirm answers false and
  // prompt null. Leaving the page is never held up by a question.
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  NUVEX_WARN(log_target, "script dialog refused");
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no menu at all
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

void on_view_close(WebKitWebView*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window) gtk_widget_destroy(shell.window);
}

// ---- automation ----------------------------------------------------------------------------

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;  // the one window is the session's browsing context
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  std::string name(shell.context.product_name);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(shell.context.version.major),
                                      static_cast<guint64>(shell.context.version.minor),
                                      static_cast<guint64>(shell.context.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), &shell);
}

// ---- building the window -------------------------------------------------------------------

std::string user_folder(const char* base, std::string_view identifier) {
  std::string id(identifier);
  char* path = g_build_filename(base, id.c_str(), nullptr);
  std::string result = path;
  g_free(path);
  return result;
}

WebKitWebContext* make_web_context(Shell& shell) {
  std::string data_dir = user_folder(g_get_user_data_dir(), shell.context.identifier);
  std::string cache_dir = user_folder(g_get_user_cache_dir(), shell.context.identifier);
  const GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager.get());
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string scheme(detail::app_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &shell,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
  return context;
}

WebKitUserContentManager* make_content_manager(Shell& shell) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string source(detail::bridge_script());
  source.replace(source.find(token_marker), token_marker.size(), shell.token);
  std::string page_pattern = fmt::format("{}/*", detail::app_origin);
  const char* allow[] = {page_pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  std::string signal = fmt::format("script-message-with-reply-received::{}", message_channel);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, message_channel,
                                                                         nullptr);
  return manager;
}

WebKitSettings* make_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is flat lists and text: painted in software it repaints the busy traffic view
  // faster than through a compositor on software GL, and idles in less memory.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (g_getenv("NUVEX_WEB_CONSOLE") != nullptr)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return;
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB,
                                                              TRUE, 8, icon.width, icon.height,
                                                              icon.width * 4, nullptr, nullptr));
  gtk_window_set_icon(window, pixbuf.get());
  gtk_window_set_default_icon(pixbuf.get());
}

void build_window(Shell& shell) {
  const config::WindowConfig& config = shell.context.window;
  shell.web_context.reset(make_web_context(shell));
  const GObjectPtr<WebKitUserContentManager> content(make_content_manager(shell));
  const GObjectPtr<WebKitSettings> settings(make_settings());
  shell.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context.get(), "user-content-manager",
      content.get(), "settings", settings.get(), "is-controlled-by-automation",
      shell.options.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(on_context_menu), &shell);
  g_signal_connect(shell.view, "permission-request", G_CALLBACK(on_permission_request), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string title(config.title), role(config.label);
  gtk_window_set_title(GTK_WINDOW(shell.window), title.c_str());
  gtk_window_set_role(GTK_WINDOW(shell.window), role.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), static_cast<int>(config.width),
                              static_cast<int>(config.height));
  // The view's request is the window's inner minimum: the window cannot be made smaller.
  gtk_widget_set_size_request(GTK_WIDGET(shell.view), static_cast<int>(config.min_width),
                              static_cast<int>(config.min_height));
  set_icon(GTK_WINDOW(shell.window), shell.context.icon);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     Shell& s = *static_cast<Shell*>(data);
                     s.window = nullptr;
                     s.view = nullptr;
                     gtk_main_quit();
                   }),
                   &shell);
  gtk_widget_show_all(shell.window);
}

// The shell while run() runs its loop; main thread only.
Shell* g_running_shell = nullptr;

gboolean close_running_window(gpointer) {
  if (g_running_shell != nullptr && g_running_shell->window != nullptr) {
    gtk_window_close(GTK_WINDOW(g_running_shell->window));
  } else if (g_running_shell != nullptr) {
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

// First thing the loop runs: the setup hook, then the page (so no call comes before setup).
gboolean start(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.options.setup) {
    try {
      shell.options.setup(ShellServices{*shell.events, shell.hop});
    } catch (const std::exception& e) {
      NUVEX_ERROR(log_target, "setup hook failed", nuvex::log::err("error", e.what()));
    }
  }
  if (shell.view)
    webkit_web_view_load_uri(shell.view, detail::app_uri(shell.context.window.start_page).c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace

void request_close() { g_idle_add(close_running_window, nullptr); }

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

std::string scripted_dialogs_requested(int argc, char** argv) {
  return detail::scripted_dialogs_folder(argc, argv);
}

std::string update_site_requested(int argc, char** argv) {
  return detail::automation_option(argc, argv, "--automation-update-site=");
}

Expected<int, std::string> run(const AppContext& context, ShellOptions options) {
  if (!options.commands) return unexpected(std::string("no command handler"));
  if (context.assets == nullptr) return unexpected(std::string("no page assets"));
  auto token = make_token();
  if (!token) return unexpected(token.error());
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("cannot open display"));
  std::string program(context.identifier), product(context.product_name);
  g_set_prgname(program.c_str());
  g_set_application_name(product.c_str());

  Shell shell(context, std::move(options), std::move(*token));
  shell.cancellable.reset(g_cancellable_new());
  shell.events.emplace(shell.hop, [&shell](PageEvent event, std::function<void()> taken) {
    deliver_event(shell, std::move(event), std::move(taken));
  });
  build_window(shell);
  g_idle_add_full(G_PRIORITY_HIGH, start, &shell, nullptr);
  g_running_shell = &shell;
  gtk_main();
  g_running_shell = nullptr;

  // The loop is over: later events and answers are dropped, pending work is cancelled.
  shell.events->close();
  shell.hop->close();
  g_cancellable_cancel(shell.cancellable.get());
  if (shell.window) gtk_widget_destroy(shell.window);
  return 0;
}

}  // namespace nuvex::shell
