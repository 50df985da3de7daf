/*
 * Parses version text, maps shell services to and from their bridge names, and answers grant
 * queries. parse_semver splits the text at dots and hands each part to parse_number, which refuses
 * signs and leading zeros before base::parse_decimal caps the value at unsigned max. service_name
 * and parse_service both scan the one service_names table.
 */
#include <nuvex/config/app_config.hpp>
#include <nuvex/config/grants.hpp>

#include <algorithm>
#include <limits>

#include <nuvex/base/decimal.hpp>

namespace nuvex::config {

namespace {

// One number of a version: digits only (no sign), no leading zero unless it is "0".
bool parse_number(std::string_view text, unsigned& out) {
  // "+1" and "01" are refused here; other non-digits and overflow are left to parse_decimal.
  if (text.empty() || text.front() == '+' || (text.size() > 1 && text.front() == '0')) return false;
  const auto value = base::parse_decimal(text, std::numeric_limits<unsigned>::max());
  if (!value) return false;
  out = static_cast<unsigned>(*value);
  return true;
}

struct ServiceName {
  ShellService service;
  std::string_view name;
};

constexpr ServiceName service_names[] = {
    {ShellService::app_version, "app.version"},   {ShellService::event_listen, "event.listen"},
    {ShellService::dialog_open, "dialog.open"},   {ShellService::dialog_save, "dialog.save"},
    {ShellService::window_close, "window.close"}, {ShellService::dialog_message, "dialog.message"},
    {ShellService::dialog_ask, "dialog.ask"},     {ShellService::dialog_confirm, "dialog.confirm"},
};

}  // namespace

bool parse_semver(std::string_view text, SemVer& out) {
  SemVer parsed;
  unsigned* parts[] = {&parsed.major, &parsed.minor, &parsed.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !parse_number(text.substr(0, dot), *parts[i]))
      return false;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  // out is written only on success; on failure it keeps its old value.
  out = parsed;
  return true;
}

std::string_view service_name(ShellService service) {
  for (const ServiceName& entry : service_names) {
    if (entry.service == service) return entry.name;
  }
  // An enum value missing from the table yields an empty view.
  return {};
}

std::optional<ShellService> parse_service(std::string_view name) {
  for (const ServiceName& entry : service_names) {
    if (entry.name == name) return entry.service;
  }
  return std::nullopt;
}

bool is_granted(std::string_view window, ShellService service) {
  return std::ranges::any_of(grants, [&](const Grant& grant) {
    return grant.window == window && grant.service == service;
  });
}

}  // namespace nuvex::config
