#pragma once
// The four kinds of channel and the protocol each one requires.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nuvex/core/protocol.hpp>

namespace nuvex::core {

/// The `kind` argument of open_channel.
enum class ChannelKind : std::uint8_t {
  Serial = 0,     ///< wire "serial", requires Protocol::Serial
  TcpClient = 1,  ///< wire "tcp-client", requires Protocol::Tcp
  TcpServer = 2,  ///< wire "tcp-server", requires Protocol::Tcp
  Udp = 3,        ///< wire "udp", requires Protocol::Udp
};

/// The wire texts of the four kinds, in variant order (for the reader's error message).
inline constexpr std::array<std::string_view, 4> channel_kind_wire_texts{"serial", "tcp-client",
                                                                         "tcp-server", "udp"};

/// The wire text of a kind: "serial", "tcp-client", "tcp-server", "udp".
std::string_view channel_kind_wire_text(ChannelKind kind) noexcept;

/// The display text of a kind: "Serial", "TcpClient", "TcpServer", "Udp".
std::string_view channel_kind_name(ChannelKind kind) noexcept;

/// Reads a kind from its wire text; exact and case-sensitive, any other text gives none.
std::optional<ChannelKind> read_channel_kind(std::string_view wire_text) noexcept;

/// The protocol an endpoint must have to back a channel of this kind.
Protocol required_protocol(ChannelKind kind) noexcept;

}  // namespace nuvex::core
