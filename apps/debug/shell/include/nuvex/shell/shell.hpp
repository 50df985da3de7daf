#pragma once
// The desktop window: one GTK window holding the webview that shows the embedded page.

#include <nuvex/base/expected.hpp>
#include <nuvex/runtime/main_thread_hop.hpp>
#include <nuvex/shell/app_context.hpp>
#include <nuvex/shell/command.hpp>
#include <nuvex/shell/events.hpp>

#include <functional>
#include <memory>
#include <string>

namespace nuvex::shell {

/// What the setup hook receives: the ways to reach the page and the main thread.
struct ShellServices {
  EventEmitter events;                                  ///< pushes events to the page
  std::shared_ptr<runtime::MainThreadHop> main_thread;  ///< posts work to the GTK main thread
};

/// Called once on the main thread when the event loop starts, before the page can call.
using SetupHook = std::function<void(const ShellServices&)>;

/// How the window is run.
struct ShellOptions {
  CommandHandler commands;  ///< every call that is not a shell service (required)
  SetupHook setup;          ///< optional
  bool automation = false;  ///< let WebKitWebDriver drive the window
  /// With automation only: the folder whose answers file answers the open and save dialogs in
  /// place of showing them (see src/scripted_dialogs.hpp); empty shows the real dialogs.
  std::string scripted_dialogs;
};

/// Sets what GTK reads from the environment when it starts: the window draws without OpenGL.
/// Call it first in main, before any other thread runs (the environment is not thread-safe).
void prepare_toolkit_environment();

/// True when the command line holds "--automation".
bool automation_requested(int argc, char** argv);

/// Asks the running window to close as its close button would; the program then ends as after
/// any window close. Callable from any thread; a request made before the loop starts is taken
/// once it runs.
void request_close();

/// The FOLDER of "--automation-dialogs=FOLDER" when the command line also holds "--automation";
/// empty otherwise.
std::string scripted_dialogs_requested(int argc, char** argv);

/// The URL of "--automation-update-site=URL" when the command line also holds "--automation";
/// empty otherwise. The window tests point the update check at a local server with it; a user
/// cannot, since a release site given on the command line alone would let anyone who can start
/// the program offer it a download in place of the real one.
std::string update_site_requested(int argc, char** argv);

/// Opens the window and runs the GTK main loop on the calling (main) thread until the window
/// closes. Returns the exit status (0), or the reason the window could not be built or started
/// (for example "cannot open display"), which the caller reports as fatal.
Expected<int, std::string> run(const AppContext& context, ShellOptions options);

}  // namespace nuvex::shell
