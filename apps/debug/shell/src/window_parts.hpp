#pragma once
// What the window's parts share: the state every callback reaches, and the callbacks each part
// gives the window to connect (page_calls, page_events, page_scheme, view_policies).

#include "gobject_ptr.hpp"
#include "gtk_hop.hpp"

#include <nuvex/base/expected.hpp>
#include <nuvex/shell/app_context.hpp>
#include <nuvex/shell/events.hpp>
#include <nuvex/shell/shell.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuvex::shell::detail {

inline constexpr const char* log_target = "nuvex_debug_app::shell";
/// The user message that carries a delivery of events to the web process extension.
inline constexpr const char* extension_message_name = "nuvex.events";
/// The folder beside the program that holds the web process extension.
inline constexpr const char* extension_folder = "nuvex-debug-extension";

/// How event deliveries reach the page.
enum class EventRoute : std::uint8_t {
  extension_untried,  ///< to the extension, which has taken none yet
  extension,          ///< to the extension, which has taken one
  script,             ///< as calls of the page's dispatch function
};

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
  /// How events reach the page: through the web process extension beside the program, or by
  /// script calls where it has none or it proved not loaded.
  EventRoute event_route = EventRoute::script;
};

/// True when the view shows the app's own page.
bool page_is_app(const Shell& shell);

// ---- page_calls.cpp: the bridge's token and the page's calls ----

/// A fresh secret per launch: only the script the shell injected into the main frame knows it.
Expected<std::string, std::string> make_token();
/// The view's "script-message-with-reply-received" handler; `data` is the Shell.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data);

// ---- page_events.cpp ----

/// Hands the events of one delivery to the page's dispatcher, in order; `taken` runs once the
/// view is done with them (or at once when the page may not receive events).
void deliver_events(Shell& shell, std::vector<PageEvent> events, std::function<void()> taken);

// ---- page_scheme.cpp ----

/// Serves the app's scheme from the embedded assets; `data` is the Shell.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

// ---- view_policies.cpp: what the view may do, and the automation session ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer);
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer);
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
void on_view_close(WebKitWebView*, gpointer data);
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

}  // namespace nuvex::shell::detail
