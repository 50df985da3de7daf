#include <nuvex/core/endpoint.hpp>

#include <nuvex/base/decimal.hpp>
#include <nuvex/base/utf8.hpp>

#include "text.hpp"

namespace nuvex::core {
namespace {

// Splits a query at "&" and stores each "key=value" piece (split at its first "="); pieces
// without "=" are skipped and a later key replaces an earlier one. Reports whether a pair
// multicast=true (exactly) was seen.
bool store_query(std::string_view query, EndpointParams& params) {
  bool multicast = false;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = piece.substr(eq + 1);
      params.insert_or_assign(std::string(key), std::string(value));
      if (key == "multicast" && value == "true") multicast = true;
    }
    // The last piece has no '&' after it. A trailing '&' yields an empty final piece, which is
    // skipped because it has no '='.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return multicast;
}

Expected<Endpoint, CoreError> parse_socket_endpoint(std::string_view rest, Protocol protocol) {
  const std::size_t question = rest.find('?');
  const std::string_view authority = rest.substr(0, question);

  // The last colon splits host from port, so a bracketed IPv6 host such as "[::1]:8080" keeps its
  // inner colons. The port text must pass parse_decimal with a bound of 65535.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return unexpected(CoreError::invalid_endpoint(fmt::format("missing port in URL: {}", rest)));
  }

  const std::string_view port_text = authority.substr(colon + 1);
  const auto port = base::parse_decimal(port_text, 65535);
  if (!port) {
    return unexpected(CoreError::invalid_endpoint(fmt::format("invalid port: {}", port_text)));
  }

  std::string_view host = authority.substr(0, colon);
  const bool opens = !host.empty() && host.front() == '[';
  const bool closes = !host.empty() && host.back() == ']';
  // A bracket on only one side is rejected; a matched pair is stripped, so "[::1]" becomes "::1".
  if (opens != closes) {
    return unexpected(
        CoreError::invalid_endpoint(fmt::format("unmatched IPv6 brackets in URL: {}", rest)));
  }
  if (opens) host = host.substr(1, host.size() - 2);

  Endpoint endpoint;
  endpoint.protocol = protocol;
  endpoint.port = static_cast<std::uint16_t>(*port);
  endpoint.host = authority.substr(0, colon).empty() ? "0.0.0.0" : std::string(host);
  if (question != std::string_view::npos) {
    endpoint.multicast = store_query(rest.substr(question + 1), endpoint.params);
  }
  return endpoint;
}

}  // namespace

Endpoint parse_path_endpoint(std::string_view rest, Protocol protocol) {
  Endpoint endpoint;
  endpoint.protocol = protocol;
  const std::size_t question = rest.find('?');
  endpoint.host = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) store_query(rest.substr(question + 1), endpoint.params);
  return endpoint;
}

Expected<Endpoint, CoreError> parse_endpoint(std::string_view uri) {
  const std::string_view trimmed = base::trim_unicode_space(uri);
  const std::size_t separator = trimmed.find("://");
  if (separator == std::string_view::npos) {
    return unexpected(
        CoreError::invalid_endpoint(fmt::format("missing '://' in URI: {}", trimmed)));
  }

  std::string scheme = detail::to_lower_unicode(trimmed.substr(0, separator));
  const auto protocol = protocol_from_scheme(scheme);
  if (!protocol) return unexpected(CoreError::unsupported_protocol(std::move(scheme)));

  const std::string_view rest = trimmed.substr(separator + 3);
  switch (*protocol) {
    case Protocol::Serial:
    case Protocol::Can:
    case Protocol::Slcan: return parse_path_endpoint(rest, *protocol);
    case Protocol::Tcp:
    case Protocol::Udp: break;
  }
  return parse_socket_endpoint(rest, *protocol);
}

}  // namespace nuvex::core
