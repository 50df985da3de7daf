#pragma once
// Identifiers of channels and of the clients of a TCP server channel.

#include <cstdint>

namespace nuvex::core {

/// Identifies one channel; chosen by the page, unique among open channels.
using ChannelId = std::uint64_t;

/// Identifies one accepted client of a TCP server channel; starts at 1 per channel.
using ClientId = std::uint64_t;

}  // namespace nuvex::core
