#include "delivery.hpp"

#include <nuvex/backend/json_writer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace nuvex::shell::detail {
namespace {

// Where the byte lists of a delivery go as its text is written.
class ByteLists {
 public:
  /// base64 inside the text (form 1), or [offset, length] into the block, the lists kept for it
  /// (form 2).
  explicit ByteLists(bool into_block) : into_block_(into_block) {}

  [[nodiscard]] std::string_view form() const { return into_block_ ? "2" : "1"; }

  void write(std::string& text, std::string_view bytes) {
    if (!into_block_) {
      const std::span values(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      backend::append_json_bytes(text, values, backend::BytesForm::base64);
      return;
    }
    fmt::format_to(std::back_inserter(text), "[{},{}]", block_size_, bytes.size());
    block_size_ += bytes.size();
    kept_.push_back(bytes);
  }

  /// The lists written into the block, in order; they point into the events' payloads.
  [[nodiscard]] const std::vector<std::string_view>& kept() const { return kept_; }
  [[nodiscard]] std::size_t block_size() const { return block_size_; }

 private:
  bool into_block_;
  std::vector<std::string_view> kept_;
  std::size_t block_size_ = 0;
};

// The payload with each attached byte list (see backend::BytesForm::attached) written by
// `lists`. A list cut short (which the writer never makes) keeps the bytes that are there.
void append_payload(std::string& text, std::string_view payload, ByteLists& lists) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t mark = payload.find(backend::kAttachedBytesMark, at);
    if (mark == std::string_view::npos) {
      text.append(payload.substr(at));
      return;
    }
    text.append(payload.substr(at, mark - at));
    const std::size_t start = std::min(payload.size(), mark + 1 + backend::kAttachedCountBytes);
    const std::uint32_t count = start - mark - 1 == backend::kAttachedCountBytes
                                    ? backend::read_le32(&payload[mark + 1])
                                    : 0;
    const std::size_t size = std::min<std::size_t>(count, payload.size() - start);
    lists.write(text, payload.substr(start, size));
    at = start + size;
  }
}

void append_text(std::string& text, const std::vector<PageEvent>& events, ByteLists& lists) {
  text += '[';
  bool first = true;
  for (const PageEvent& event : events) {
    if (!first) text += ',';
    first = false;
    text += "[\"";
    text += event.name;  // names need no escaping (see is_valid_event_name)
    text += "\",";
    if (!event.attached_bytes) {
      text += "0,";
      text += event.payload_json;
    } else {
      text += lists.form();
      text += ',';
      append_payload(text, event.payload_json, lists);
    }
    text += ']';
  }
  text += ']';
}

// Room for the text and the raw bytes of every payload, with some to spare for the marks of
// each event and each list.
std::size_t room_for(const std::vector<PageEvent>& events) {
  std::size_t room = 2;
  for (const PageEvent& event : events) room += event.name.size() + event.payload_json.size() + 16;
  return room;
}

}  // namespace

std::string script_delivery(const std::vector<PageEvent>& events) {
  ByteLists lists(false);
  std::string text;
  text.reserve(room_for(events) * 4 / 3);  // base64 takes four characters for three bytes
  append_text(text, events, lists);
  return text;
}

// The text goes first and its length is filled in once it is known; the block then joins it
// straight from the payloads.
std::string extension_delivery(const std::vector<PageEvent>& events) {
  ByteLists lists(true);
  std::string message;
  message.reserve(backend::kAttachedCountBytes + room_for(events));
  message.append(backend::kAttachedCountBytes, '\0');
  append_text(message, events, lists);
  std::string length;
  backend::append_le32(length,
                       static_cast<std::uint32_t>(message.size() - backend::kAttachedCountBytes));
  message.replace(0, backend::kAttachedCountBytes, length);
  message.reserve(message.size() + lists.block_size());
  for (const std::string_view bytes : lists.kept()) message.append(bytes);
  return message;
}

}  // namespace nuvex::shell::detail
