#pragma once
// The update check: fetch the release manifest and compare versions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nuvex/update/http.hpp>
#include <nuvex/update/outcome.hpp>

namespace nuvex::update {

/// The built-in release site (scheme and host, no trailing '/'), a build setting.
std::string_view default_base();

/// The blocking body of update_check: validates, fetches, reads, logs. Never fails.
UpdateOutcome check_for_update(const std::optional<std::string>& base, std::string_view product,
                               std::string_view channel, std::string_view current);
/// The same with the client settings given (tests shorten time-outs and pass a test CA).
UpdateOutcome check_for_update(const std::optional<std::string>& base, std::string_view product,
                               std::string_view channel, std::string_view current,
                               const HttpClientConfig& config);

/// Turns the server's answer into an outcome.
UpdateOutcome parse_check_response(std::uint16_t status, std::string_view body,
                                   std::string_view current);

}  // namespace nuvex::update
