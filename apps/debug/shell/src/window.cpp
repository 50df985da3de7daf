// The window: GTK 3 top-level holding one WebKit view that shows the embedded page. This file
// builds and runs it; the page's calls, events, files and the view's policies are parts of
// their own (window_parts.hpp).
#include <nuvex/shell/shell.hpp>

#include "rules.hpp"
#include "scripted_dialogs.hpp"
#include "window_parts.hpp"

#include <nuvex/log/log.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nuvex::shell {

namespace detail {

std::string_view bridge_script();  // generated from bridge/bridge.js

bool page_is_app(const Shell& shell) {
  const char* uri = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
  return uri != nullptr && is_app_uri(uri);
}

namespace {

constexpr const char* message_channel = "nuvex";
constexpr std::string_view token_marker = "@NUVEX_BRIDGE_TOKEN@";

// ---- building the window -------------------------------------------------------------------

std::string user_folder(const char* base, std::string_view identifier) {
  std::string id(identifier);
  char* path = g_build_filename(base, id.c_str(), nullptr);
  std::string result = path;
  g_free(path);
  return result;
}

// The web process extension's folder beside the program, when it is there.
std::optional<std::string> extension_directory() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  std::filesystem::path folder = program.parent_path() / extension_folder;
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  return folder.string();
}

WebKitWebContext* make_web_context(Shell& shell) {
  std::string data_dir = user_folder(g_get_user_data_dir(), shell.context.identifier);
  std::string cache_dir = user_folder(g_get_user_cache_dir(), shell.context.identifier);
  const GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager.get());
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (const std::optional<std::string> folder = extension_directory()) {
    webkit_web_context_set_web_extensions_directory(context, folder->c_str());
    shell.event_route = EventRoute::extension_untried;
  } else {
    NUVEX_INFO(log_target, "no page extension beside the program; events go through script calls");
  }

  std::string scheme(app_scheme);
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
  std::string source(bridge_script());
  source.replace(source.find(token_marker), token_marker.size(), shell.token);
  std::string page_pattern = fmt::format("{}/*", app_origin);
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

// The view and its web context, before the loop runs.
void build_view(Shell& shell) {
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
}

// The top-level window around the view, shown.
void build_window(Shell& shell) {
  const config::WindowConfig& config = shell.context.window;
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

// First thing the loop runs: the setup hook, then the page (so no call comes before setup), then
// the window. The web process the page starts takes longer to come up than building and showing
// the window, which so happen while it starts instead of before.
gboolean start(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.options.setup) {
    try {
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): emplaced before the loop runs
      shell.options.setup(ShellServices{*shell.events, shell.hop});
    } catch (const std::exception& e) {
      NUVEX_ERROR(log_target, "setup hook failed", nuvex::log::err("error", e.what()));
    }
  }
  webkit_web_view_load_uri(shell.view, app_uri(shell.context.window.start_page).c_str());
  build_window(shell);
  return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace detail

void prepare_toolkit_environment() {
  // The view paints in software (see make_settings) and nothing else in the window draws with
  // OpenGL, yet GTK sets up GLX when it starts if allowed: 40-80 ms of gtk_init. A GDK_GL the
  // user set stays as it is.
  g_setenv("GDK_GL", "disable", FALSE);
}

void request_close() { g_idle_add(detail::close_running_window, nullptr); }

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
  auto token = detail::make_token();
  if (!token) return unexpected(token.error());
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("cannot open display"));
  std::string program(context.identifier), product(context.product_name);
  g_set_prgname(program.c_str());
  g_set_application_name(product.c_str());

  detail::Shell shell(context, std::move(options), std::move(*token));
  shell.cancellable.reset(g_cancellable_new());
  shell.events.emplace(shell.hop,
                       [&shell](std::vector<PageEvent> events, std::function<void()> taken) {
                         detail::deliver_events(shell, std::move(events), std::move(taken));
                       });
  detail::build_view(shell);
  g_idle_add_full(G_PRIORITY_HIGH, detail::start, &shell, nullptr);
  detail::g_running_shell = &shell;
  gtk_main();
  detail::g_running_shell = nullptr;

  // The loop is over: later events and answers are dropped, pending work is cancelled.
  shell.events->close();
  shell.hop->close();
  g_cancellable_cancel(shell.cancellable.get());
  if (shell.window) gtk_widget_destroy(shell.window);
  return 0;
}

}  // namespace nuvex::shell
