#pragma once
// The application's identity, its one window and build-time settings: constants of the program.

#include <string_view>

#include <nuvex/config/version.hpp>

namespace nuvex::config {

/// Product name; also the window title and the page's title text.
inline constexpr std::string_view product_name = "Nuvex Debug";
/// Application identifier; names the per-user folders (data, cache).
inline constexpr std::string_view identifier = "io.nuvex.debug";
/// Package name.
inline constexpr std::string_view package_name = "nuvex-debug-app";

/// The one window the program opens.
struct WindowConfig {
  std::string_view label;       ///< window label, the key of the grants
  std::string_view title;       ///< window title
  std::string_view start_page;  ///< page path inside the embedded assets
  double width;                 ///< inner width, logical pixels
  double height;                ///< inner height, logical pixels
  double min_width;             ///< smallest inner width
  double min_height;            ///< smallest inner height
};

/// The main window: 1280 x 800, at least 960 x 600.
inline constexpr WindowConfig main_window{"main", product_name, "index.html", 1280.0,
                                          800.0,  960.0,        600.0};

/// Settings kept from the build that nothing reads at run time.
struct BuildSettings {
  std::string_view dev_url;                 ///< development page server
  std::string_view dist_dir;                ///< built page, relative to this folder
  std::string_view minimum_system_version;  ///< lowest supported desktop system version
};

/// The build-time settings.
inline constexpr BuildSettings build_settings{"http://localhost:1424", "../dist", "10.13"};

/// A semantic version.
struct SemVer {
  unsigned major = 0;  ///< major number
  unsigned minor = 0;  ///< minor number
  unsigned patch = 0;  ///< patch number
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

/// Parses "MAJOR.MINOR.PATCH" (digits only, no leading zeros but "0"); false when it does not
/// parse.
bool parse_semver(std::string_view text, SemVer& out);

}  // namespace nuvex::config
