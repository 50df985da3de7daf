#pragma once
// The desktop's opener: web addresses in the browser, files shown in the file manager.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nuvex/base/expected.hpp>

namespace nuvex::update {

/// Starts desktop helpers without waiting for them. Tests use a recording one.
class Opener {
 public:
  virtual ~Opener() = default;
  /// Opens an http(s) address in the default browser. The error is the system's text.
  virtual Expected<void, std::string> open_url(const std::string& url) = 0;
  /// Shows an absolute path in the file manager (its folder, never the file itself).
  virtual Expected<void, std::string> show_item(const std::filesystem::path& absolute_path) = 0;
};

/// The desktop's opener: `xdg-open URL`; org.freedesktop.FileManager1.ShowItems over D-Bus
/// (through `gdbus`), else `xdg-open` on the parent folder. Children are started from argv
/// without a shell and reaped on a detached thread; at most four run at once, and a call
/// beyond that is refused with a text that says so.
std::shared_ptr<Opener> desktop_opener();

/// The file:// URI of an absolute path, every byte outside [A-Za-z0-9-._~/] percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace nuvex::update
