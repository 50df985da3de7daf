#pragma once
// One delivery of events to the page, in the form the page's side of the bridge takes it.

#include <nuvex/shell/events.hpp>

#include <string>
#include <vector>

namespace nuvex::shell::detail {

/// How the byte lists of received and sent data travel.
enum class BytesRoute : std::uint8_t {
  block,   ///< raw, back to back in one block beside the text (through the web process extension)
  base64,  ///< inside the text, as base64 strings (through a script call)
};

/// The events of one delivery.
struct Delivery {
  /// JSON: [[name, form, payload], ...] in order; form 0 for a payload without byte lists,
  /// 1 when its members named "bytes" are base64 strings, 2 when they are [offset, length] into
  /// `block`.
  std::string text;
  /// The byte lists of the form 2 payloads, back to back.
  std::string block;
};

/// The delivery of `events`, their byte lists sent by `route`.
Delivery make_delivery(const std::vector<PageEvent>& events, BytesRoute route);

}  // namespace nuvex::shell::detail
