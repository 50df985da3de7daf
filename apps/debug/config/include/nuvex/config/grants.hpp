#pragma once
// What the page may ask of the window shell, per window. The application's own commands are
// not subject to these grants; they are always callable.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvex::config {

/// A service of the window shell that a page may call through the bridge.
enum class ShellService : std::uint8_t {
  app_version,     ///< "app.version": the application version text
  event_listen,    ///< "event.listen": receiving the backend's events
  dialog_open,     ///< "dialog.open": the native open-file dialog
  dialog_save,     ///< "dialog.save": the native save-file dialog
  window_close,    ///< "window.close": closing the window
  dialog_message,  ///< "dialog.message": a message box (never granted)
  dialog_ask,      ///< "dialog.ask": a yes/no question (never granted)
  dialog_confirm,  ///< "dialog.confirm": an ok/cancel question (never granted)
};

/// The bridge name of a service, e.g. "dialog.open".
std::string_view service_name(ShellService service);

/// The service with that bridge name; none for an unknown name.
std::optional<ShellService> parse_service(std::string_view name);

/// One permission: a service allowed for the window with that label, without scope.
struct Grant {
  std::string_view window;  ///< window label
  ShellService service;     ///< the allowed service
};

/// Every grant of the program: the main window may query the version, listen to events, use
/// the open and save dialogs and close itself. Message, ask and confirm dialogs are not granted.
inline constexpr std::array<Grant, 5> grants{{
    {"main", ShellService::app_version},
    {"main", ShellService::event_listen},
    {"main", ShellService::dialog_open},
    {"main", ShellService::dialog_save},
    {"main", ShellService::window_close},
}};

/// True when `service` is granted to the window labelled `window`.
bool is_granted(std::string_view window, ShellService service);

}  // namespace nuvex::config
