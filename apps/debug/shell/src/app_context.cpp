/*
 * Builds the shell's AppContext from the compile-time config constants, the embedded icon and the
 * embedded asset table. Only two steps can fail: parsing the version and checking the development
 * address. Each failure returns its error text before the rest of the fields are filled.
 */
#include <nuvex/shell/app_context.hpp>

#include "embedded.hpp"

#include <fmt/format.h>

namespace nuvex::shell {

namespace {

// A development address must at least be http(s)://host[:port]; it is never used at run time.
bool looks_like_url(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.substr(0, scheme.size()) == scheme && text.size() > scheme.size()) return true;
  }
  return false;
}

}  // namespace

WindowIcon embedded_icon() {
  return WindowIcon{detail::icon_side, detail::icon_side, detail::embedded_icon_pixels()};
}

Expected<AppContext, std::string> build_app_context() {
  AppContext context;
  context.product_name = config::product_name;
  context.identifier = config::identifier;
  context.version_text = config::version;
  // parse_semver writes the parsed version straight into context.version; a failure here returns
  // before the address is checked.
  if (!config::parse_semver(config::version, context.version)) {
    return unexpected(fmt::format("version '{}' is not a semantic version", config::version));
  }
  if (!looks_like_url(config::build_settings.dev_url)) {
    return unexpected(
        fmt::format("development address '{}' is not a URL", config::build_settings.dev_url));
  }
  context.package_name = config::package_name;
  context.window = config::main_window;
  context.build = config::build_settings;
  context.grants = config::grants;
  context.assets = &embedded_assets();
  context.icon = embedded_icon();
  return context;
}

}  // namespace nuvex::shell
