/*
 * Holds the shell's trust checks as functions with no state: origin matching for URIs, the parse
 * and token check of bridge messages, the JSON form of answers, service grants and the reading of
 * dialog options sent by the page. Each takes text or a JSON view and returns a value or an error
 * text that the callers pass back to the page.
 */
#include "rules.hpp"

#include "json_text.hpp"

#include <fmt/format.h>

namespace nuvex::shell::detail {

bool is_app_uri(std::string_view uri) {
  // substr clamps, so a URI shorter than the origin compares unequal rather than throwing; the
  // match is exact and case-sensitive.
  if (uri.substr(0, app_origin.size()) != app_origin) return false;
  std::string_view rest = uri.substr(app_origin.size());
  // Anything else right after the host would be a port, user info or another host name.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_uri(std::string_view page) {
  return fmt::format("{}/{}", app_origin, page.substr(0, 1) == "/" ? page.substr(1) : page);
}

Expected<BridgeCall, std::string> parse_bridge_message(std::string_view text,
                                                       std::string_view token) {
  // Parsed once: the arguments go to the command readers as they are here.
  auto document = backend::JsonDocument::parse(text);
  if (!document || !(*document)->root().is_object()) {
    return unexpected(std::string("bridge message is not a JSON object"));
  }
  const backend::JsonView message = (*document)->root();
  const auto sent_token = message.find("token");
  // An empty launch token refuses every message; a missing token and a wrong one get the same
  // text.
  if (token.empty() || !sent_token || !sent_token->is_string() || sent_token->string() != token) {
    return unexpected(std::string("bridge message refused"));
  }
  const auto kind = message.find("kind");
  const auto name = message.find("name");
  if (!kind || !kind->is_string() || !name || !name->is_string()) {
    return unexpected(std::string("bridge message lacks its kind or name"));
  }
  BridgeCall call;
  if (kind->string() == "invoke") {
    call.kind = BridgeCall::Kind::invoke;
  } else if (kind->string() == "service") {
    call.kind = BridgeCall::Kind::service;
  } else {
    // The kind is escaped as JSON so page text cannot break the error message.
    return unexpected(
        fmt::format("unknown bridge message kind {}", to_json_text(std::string(kind->string()))));
  }
  call.name = std::string(name->string());
  // The document moves into the arguments so the view into it stays valid; with no "args" key the
  // call keeps its default arguments.
  if (const auto args = message.find("args"))
    call.args = backend::CommandArgs(std::move(*document), *args);
  return call;
}

std::string encode_answer(const Answer& answer) {
  // An ok answer's text is already JSON and goes in as it is; an error's text is escaped into a
  // JSON string.
  if (answer.ok) return fmt::format("{{\"ok\":{}}}", answer.text);
  return fmt::format("{{\"err\":{}}}", to_json_text(answer.text));
}

Expected<config::ShellService, std::string> authorise_service(std::string_view window,
                                                              std::string_view name) {
  std::optional<config::ShellService> service = config::parse_service(name);
  // Unknown names and names not granted to the window fail with different texts.
  if (!service) return unexpected(fmt::format("unknown shell service {}", name));
  if (!config::is_granted(window, *service)) {
    return unexpected(fmt::format("shell service {} is not granted to window {}", name, window));
  }
  return *service;
}

namespace {

Expected<std::optional<std::string>, std::string> optional_text(backend::JsonView args,
                                                                const char* key) {
  const auto found = args.find(key);
  // Absent and null both mean the option was not given.
  if (!found || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string())
    return unexpected(fmt::format("invalid dialog options: {} must be a string", key));
  return std::optional<std::string>{std::string(found->string())};
}

Expected<DialogFilter, std::string> read_filter(backend::JsonView value) {
  if (!value.is_object())
    return unexpected(std::string("invalid dialog options: a filter must be an object"));
  DialogFilter filter;
  const auto name = value.find("name");
  if (!name || !name->is_string()) {
    return unexpected(std::string("invalid dialog options: a filter needs a name"));
  }
  filter.name = std::string(name->string());
  const auto extensions = value.find("extensions");
  if (!extensions || !extensions->is_array()) {
    return unexpected(
        fmt::format("invalid dialog options: filter {} needs a list of extensions", filter.name));
  }
  // Starts true so an empty extension list is accepted; the callback returns false at an extension
  // that is not a non-empty string.
  bool named = true;
  extensions->for_each_element([&](backend::JsonView extension) {
    named = extension.is_string() && !extension.string().empty();
    if (named) filter.extensions.emplace_back(extension.string());
    return named;
  });
  if (!named) {
    return unexpected(fmt::format(
        "invalid dialog options: filter {} has an extension that is not a name", filter.name));
  }
  return filter;
}

}  // namespace

Expected<DialogOptions, std::string> parse_dialog_options(backend::JsonView args) {
  DialogOptions options;
  // Null arguments give all-absent options with no filters.
  if (args.is_null()) return options;
  if (!args.is_object())
    return unexpected(std::string("invalid dialog options: expected an object"));
  auto title = optional_text(args, "title");
  if (!title) return unexpected(title.error());
  options.title = std::move(*title);
  auto path = optional_text(args, "defaultPath");
  if (!path) return unexpected(path.error());
  options.default_path = std::move(*path);
  const auto filters = args.find("filters");
  if (filters && !filters->is_null()) {
    if (!filters->is_array())
      return unexpected(std::string("invalid dialog options: filters must be a list"));
    // Holds the first bad filter's error; the callback returns false once it is set.
    std::optional<std::string> error;
    filters->for_each_element([&](backend::JsonView value) {
      auto filter = read_filter(value);
      if (filter) {
        options.filters.push_back(std::move(*filter));
      } else {
        error = filter.error();
      }
      return !error;
    });
    if (error) return unexpected(std::move(*error));
  }
  return options;
}

// "*" stays as it is so it matches any name, while "pcap" becomes "*.pcap".
std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  return fmt::format("*.{}", extension);
}

}  // namespace nuvex::shell::detail
