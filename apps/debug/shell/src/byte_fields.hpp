#pragma once
// Byte lists of event payloads in a compact form for the page.
//
// Received and sent data are most of what reaches the page, and a JSON list of decimal numbers
// costs the page's one thread about 3.6 characters of parsing per byte. The shell rewrites
// those lists as base64 strings (1.33 characters per byte, parsed as one string), which the
// bridge script turns straight into a Uint8Array. Everything else in the payload stays as
// written, in its order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvex::shell::detail {

/// True for the events whose payloads carry byte lists: "debug:rx" and "debug:tx".
bool carries_bytes(std::string_view event);

/// Appends `bytes` as standard base64 (RFC 4648 alphabet, with padding).
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

/// `json` with the value of every member named "bytes" that is a list of integers 0 to 255
/// written as a base64 string instead. Expects the compact form the backend writes (no blanks
/// inside a byte list, no leading zeros); for any other text, or a list holding anything else,
/// the answer is nothing and the caller sends the payload as it is.
std::optional<std::string> bytes_as_base64(std::string_view json);

}  // namespace nuvex::shell::detail
