/*
 * Converts a channel kind to and from text and maps it to the endpoint protocol it needs. The wire
 * text is the lower-case, hyphenated form that read_channel_kind reads back. The name form is the
 * one used in error messages.
 */
#include <nuvex/core/channel_kind.hpp>

namespace nuvex::core {

std::string_view channel_kind_wire_text(ChannelKind kind) noexcept {
  switch (kind) {
    case ChannelKind::Serial: return "serial";
    case ChannelKind::TcpClient: return "tcp-client";
    case ChannelKind::TcpServer: return "tcp-server";
    case ChannelKind::Udp: return "udp";
  }
  return "unknown";
}

std::string_view channel_kind_name(ChannelKind kind) noexcept {
  switch (kind) {
    case ChannelKind::Serial: return "Serial";
    case ChannelKind::TcpClient: return "TcpClient";
    case ChannelKind::TcpServer: return "TcpServer";
    case ChannelKind::Udp: return "Udp";
  }
  return "Unknown";
}

// A linear search in which the position of a match in channel_kind_wire_texts is cast to the kind,
// so that table must list its texts in the enum's value order. Unknown text, or text in another
// case, gives none.
std::optional<ChannelKind> read_channel_kind(std::string_view wire_text) noexcept {
  for (std::size_t i = 0; i < channel_kind_wire_texts.size(); ++i) {
    if (channel_kind_wire_texts[i] == wire_text) return static_cast<ChannelKind>(i);
  }
  return std::nullopt;
}

// Both TCP kinds need a tcp endpoint. A value outside the enum falls through to Serial.
Protocol required_protocol(ChannelKind kind) noexcept {
  switch (kind) {
    case ChannelKind::Serial: return Protocol::Serial;
    case ChannelKind::TcpClient:
    case ChannelKind::TcpServer: return Protocol::Tcp;
    case ChannelKind::Udp: return Protocol::Udp;
  }
  return Protocol::Serial;
}

}  // namespace nuvex::core
