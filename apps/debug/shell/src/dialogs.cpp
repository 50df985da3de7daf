/*
 * Shows GTK's native open or save chooser, modal and local-only, with the page's filters and
 * default path applied, and reports the outcome without waiting. The caller's callback is moved
 * into a heap DialogDone that is handed over as the signal's data. on_response takes ownership of
 * it, reads the chosen filename on accept, drops the dialog's reference and then calls back once
 * with the path or nothing.
 */
#include "dialogs.hpp"

#include <memory>

namespace nuvex::shell::detail {

namespace {

struct DialogDone {
  std::function<void(std::optional<std::string>)> done;
};

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

void add_filters(GtkFileChooser* chooser, const DialogOptions& options) {
  for (const DialogFilter& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// A default path may name a folder, a file, or (for save) a new name inside a folder.
void apply_default_path(GtkFileChooser* chooser, FileDialogKind kind, const std::string& path) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  GString_ folder(g_path_get_dirname(path.c_str()));
  GString_ name(g_path_get_basename(path.c_str()));
  // A slash is required because g_path_get_dirname gives "." for a bare name, and "." would pass
  // the folder test while meaning the working directory.
  bool has_folder =
      path.find('/') != std::string::npos && g_file_test(folder.get(), G_FILE_TEST_IS_DIR);
  if (kind == FileDialogKind::save) {
    if (has_folder) gtk_file_chooser_set_current_folder(chooser, folder.get());
    gtk_file_chooser_set_current_name(chooser, name.get());
  } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  } else if (has_folder) {
    gtk_file_chooser_set_current_folder(chooser, folder.get());
  }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owns the DialogDone allocated in show_file_dialog, so it is freed after this one response.
  std::unique_ptr<DialogDone> state(static_cast<DialogDone*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GString_ path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (path) chosen = path.get();
  }
  // Drops the reference gtk_file_chooser_native_new gave, after the filename is read and before
  // the callback runs.
  g_object_unref(dialog);
  state->done(std::move(chosen));
}

}  // namespace

void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  bool save = kind == FileDialogKind::save;
  std::string title = options.title.value_or(save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Save asks before replacing an existing file.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  if (options.default_path) apply_default_path(chooser, kind, *options.default_path);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogDone{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace nuvex::shell::detail
