#include "rules.hpp"

#include "json_text.hpp"

#include <fmt/format.h>

namespace nuvex::shell::detail {

bool is_app_uri(std::string_view uri) {
  if (uri.substr(0, app_origin.size()) != app_origin) return false;
  std::string_view rest = uri.substr(app_origin.size());
  // Anything else right after the host would be a port, user info or another host name.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_uri(std::string_view page) {
  return fmt::format("{}/{}", app_origin, page.substr(0, 1) == "/" ? page.substr(1) : page);
}

Expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, std::string_view token) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return unexpected(std::string("bridge message is not a JSON object"));
  auto sent_token = message.find("token");
  if (token.empty() || sent_token == message.end() || !sent_token->is_string() ||
      sent_token->get_ref<const std::string&>() != token) {
    return unexpected(std::string("bridge message refused"));
  }
  auto kind = message.find("kind");
  auto name = message.find("name");
  if (kind == message.end() || !kind->is_string() || name == message.end() || !name->is_string()) {
    return unexpected(std::string("bridge message lacks its kind or name"));
  }
  BridgeCall call;
  const std::string& kind_text = kind->get_ref<const std::string&>();
  if (kind_text == "invoke") {
    call.kind = BridgeCall::Kind::invoke;
  } else if (kind_text == "service") {
    call.kind = BridgeCall::Kind::service;
  } else {
    return unexpected(fmt::format("unknown bridge message kind {}", to_json_text(*kind)));
  }
  call.name = name->get<std::string>();
  auto args = message.find("args");
  call.args = args == message.end() ? nlohmann::json::object() : std::move(*args);
  return call;
}

std::string encode_answer(const Answer& answer) {
  if (answer.ok) return fmt::format("{{\"ok\":{}}}", answer.text);
  return fmt::format("{{\"err\":{}}}", to_json_text(answer.text));
}

Expected<config::ShellService, std::string> authorise_service(std::string_view window, std::string_view name) {
  std::optional<config::ShellService> service = config::parse_service(name);
  if (!service) return unexpected(fmt::format("unknown shell service {}", name));
  if (!config::is_granted(window, *service)) {
    return unexpected(fmt::format("shell service {} is not granted to window {}", name, window));
  }
  return *service;
}

namespace {

Expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return unexpected(fmt::format("invalid dialog options: {} must be a string", key));
  return std::optional<std::string>{found->get<std::string>()};
}

Expected<DialogFilter, std::string> read_filter(const nlohmann::json& value) {
  if (!value.is_object()) return unexpected(std::string("invalid dialog options: a filter must be an object"));
  DialogFilter filter;
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) {
    return unexpected(std::string("invalid dialog options: a filter needs a name"));
  }
  filter.name = name->get<std::string>();
  auto extensions = value.find("extensions");
  if (extensions == value.end() || !extensions->is_array()) {
    return unexpected(fmt::format("invalid dialog options: filter {} needs a list of extensions", filter.name));
  }
  for (const nlohmann::json& extension : *extensions) {
    if (!extension.is_string() || extension.get_ref<const std::string&>().empty()) {
      return unexpected(fmt::format("invalid dialog options: filter {} has an extension that is not a name",
                                    filter.name));
    }
    filter.extensions.push_back(extension.get<std::string>());
  }
  return filter;
}

}  // namespace

Expected<DialogOptions, std::string> parse_dialog_options(const nlohmann::json& args) {
  DialogOptions options;
  if (args.is_null()) return options;
  if (!args.is_object()) return unexpected(std::string("invalid dialog options: expected an object"));
  auto title = optional_text(args, "title");
  if (!title) return unexpected(title.error());
  options.title = std::move(*title);
  auto path = optional_text(args, "defaultPath");
  if (!path) return unexpected(path.error());
  options.default_path = std::move(*path);
  auto filters = args.find("filters");
  if (filters != args.end() && !filters->is_null()) {
    if (!filters->is_array()) return unexpected(std::string("invalid dialog options: filters must be a list"));
    for (const nlohmann::json& value : *filters) {
      auto filter = read_filter(value);
      if (!filter) return unexpected(filter.error());
      options.filters.push_back(std::move(*filter));
    }
  }
  return options;
}

std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  return fmt::format("*.{}", extension);
}

}  // namespace nuvex::shell::detail
