#pragma once
// The native open and save dialogs the page may ask for.

#include "rules.hpp"
#include "scripted_dialogs.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace nuvex::shell::detail {

/// Shows a native file dialog over `parent` and calls `done` once, on the main thread, with the
/// chosen path or nothing when the user cancelled. Main thread only; does not wait.
void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace nuvex::shell::detail
