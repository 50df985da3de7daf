#pragma once
// One delivery of events to the page, in the form the page's side of the bridge takes it.
//
// Its text is JSON: [[name, form, payload], ...] in order, with form 0 for a payload without
// byte lists, 1 when its members named "bytes" are base64 strings, and 2 when they are
// [offset, length] into the block of raw bytes that travels beside the text.

#include <nuvex/shell/events.hpp>

#include <string>
#include <vector>

namespace nuvex::shell::detail {

/// The delivery of `events` as the argument of one script call: the text, its byte lists as
/// base64 (form 1).
std::string script_delivery(const std::vector<PageEvent>& events);

/// The delivery of `events` as one message to the web process extension: the text's length
/// (4 bytes, little-endian), the text with its byte lists as [offset, length] (form 2), then
/// the block: those lists back to back.
std::string extension_delivery(const std::vector<PageEvent>& events);

}  // namespace nuvex::shell::detail
