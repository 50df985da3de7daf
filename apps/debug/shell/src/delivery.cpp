#include "delivery.hpp"

#include <nuvex/backend/json_writer.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace nuvex::shell::detail {
namespace {

// The payload's text with each attached byte list (see backend::BytesForm::attached) moved out
// by `route`. A list cut short (which the writer never makes) keeps the bytes that are there.
void append_payload(Delivery& delivery, std::string_view payload, BytesRoute route) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t mark = payload.find(backend::kAttachedBytesMark, at);
    if (mark == std::string_view::npos) {
      delivery.text.append(payload.substr(at));
      return;
    }
    delivery.text.append(payload.substr(at, mark - at));
    const std::size_t start = std::min(payload.size(), mark + 1 + backend::kAttachedCountBytes);
    std::uint32_t count = 0;
    for (std::size_t i = start; i > mark + 1; --i)
      count = (count << 8) | static_cast<unsigned char>(payload[i - 1]);
    const std::size_t size = std::min<std::size_t>(count, payload.size() - start);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(payload.data() + start), size);
    if (route == BytesRoute::block) {
      fmt::format_to(std::back_inserter(delivery.text), "[{},{}]", delivery.block.size(), size);
      delivery.block.append(payload.data() + start, size);
    } else {
      backend::append_json_bytes(delivery.text, bytes, backend::BytesForm::base64);
    }
    at = start + size;
  }
}

}  // namespace

Delivery make_delivery(const std::vector<PageEvent>& events, BytesRoute route) {
  std::size_t text_size = 2;
  for (const PageEvent& event : events)
    text_size += event.name.size() + event.payload_json.size() + 8;
  Delivery delivery;
  delivery.text.reserve(text_size);
  delivery.text += '[';
  for (const PageEvent& event : events) {
    if (delivery.text.size() > 1) delivery.text += ',';
    delivery.text += "[\"";
    delivery.text += event.name;  // names need no escaping (see is_valid_event_name)
    if (!event.attached_bytes) {
      delivery.text += "\",0,";
      delivery.text += event.payload_json;
    } else {
      delivery.text += route == BytesRoute::block ? "\",2," : "\",1,";
      append_payload(delivery, event.payload_json, route);
    }
    delivery.text += ']';
  }
  delivery.text += ']';
  return delivery;
}

}  // namespace nuvex::shell::detail
