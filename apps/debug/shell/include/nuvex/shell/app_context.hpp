#pragma once
// The fixed record the window needs to run: identity, window, grants, page and icon.

#include <nuvex/base/expected.hpp>
#include <nuvex/config/app_config.hpp>
#include <nuvex/config/grants.hpp>
#include <nuvex/shell/assets.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nuvex::shell {

/// The window icon: raw 8-bit RGBA pixels, rows top to bottom.
struct WindowIcon {
  int width = 0;                       ///< pixels
  int height = 0;                      ///< pixels
  std::span<const std::uint8_t> rgba;  ///< width * height * 4 bytes
};

/// The window icon built into this program (512 x 512).
WindowIcon embedded_icon();

/// Everything the window shell runs with; immutable once built.
struct AppContext {
  std::string_view product_name;          ///< "Nuvex Debug"
  std::string_view identifier;            ///< "io.nuvex.debug"
  std::string_view version_text;          ///< "0.1.9"
  config::SemVer version;                 ///< the version, parsed
  std::string_view package_name;          ///< "nuvex-debug-app"
  config::WindowConfig window;            ///< the one window
  config::BuildSettings build;            ///< build-time settings (unused at run time)
  std::span<const config::Grant> grants;  ///< what the page may ask of the shell
  const AssetTable* assets = nullptr;     ///< the page's files
  WindowIcon icon;                        ///< the window icon
};

/// Builds the context from the program's constants. Fails only when a constant does not parse
/// (the version as a semantic version, the development address as a URL), which the caller
/// treats as fatal.
Expected<AppContext, std::string> build_app_context();

}  // namespace nuvex::shell
