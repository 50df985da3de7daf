#pragma once
// The shell's trust rules as plain functions: which URIs are the app's own, the content
// policy of every served file, what a bridge message must look like, what a service may do.

#include <nuvex/backend/args.hpp>
#include <nuvex/base/expected.hpp>
#include <nuvex/config/grants.hpp>
#include <nuvex/shell/command.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::shell::detail {

/// The scheme the page is served from.
inline constexpr std::string_view app_scheme = "nuvex";
/// The page's origin.
inline constexpr std::string_view app_origin = "nuvex://localhost";

/// Content-Security-Policy of every served file: only the app's own files, no inline script,
/// no eval, no plugins, no frames, no connections elsewhere.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src "
    "'self'; "
    "connect-src 'self'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; base-uri "
    "'none'; "
    "form-action 'none'";

/// True when `uri` is on the app's origin: exactly "nuvex://localhost", then the end, "/", "?" or
/// "#".
bool is_app_uri(std::string_view uri);

/// The URI of a page inside the assets, e.g. "index.html" -> "nuvex://localhost/index.html".
std::string app_uri(std::string_view page);

/// What a bridge message asks for.
struct BridgeCall {
  enum class Kind : std::uint8_t { invoke, service };
  Kind kind = Kind::invoke;   ///< an application command, or a shell service
  std::string name;           ///< command or service name
  backend::CommandArgs args;  ///< the arguments as sent (an object unless the page erred; an
                              ///< empty object when absent), parsed with the message
};

/// Reads one message of the bridge script: a JSON object with the launch's `token`, `kind`
/// ("invoke" or "service"), `name` (text) and `args`. Any other shape, or a wrong token, fails.
Expected<BridgeCall, std::string> parse_bridge_message(std::string_view text,
                                                       std::string_view token);

/// The answer as the bridge script reads it: {"ok":<value>} or {"err":"<text>"}.
std::string encode_answer(const Answer& answer);

/// Checks that `name` is a shell service granted to the window `window`.
Expected<config::ShellService, std::string> authorise_service(std::string_view window,
                                                              std::string_view name);

/// One file-type filter of a dialog.
struct DialogFilter {
  std::string name;                     ///< shown to the user
  std::vector<std::string> extensions;  ///< without dots; "*" matches any name
};

/// Options of the open and save dialogs as the page sends them.
struct DialogOptions {
  std::optional<std::string> title;         ///< dialog title
  std::optional<std::string> default_path;  ///< start folder or file; for save, the suggested name
  std::vector<DialogFilter> filters;        ///< file-type filters, in order
};

/// Reads {title?, defaultPath?, filters?: [{name, extensions: [text]}]}; null or absent keys
/// are absent; anything else of the wrong type fails with "invalid dialog options: ...".
Expected<DialogOptions, std::string> parse_dialog_options(backend::JsonView args);

/// The glob a filter extension becomes: "pcap" -> "*.pcap", "*" -> "*".
std::string extension_pattern(std::string_view extension);

}  // namespace nuvex::shell::detail
