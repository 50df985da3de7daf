#pragma once
// The capture tap: the hooks the transports call for every chunk they send or receive, the
// fan-out to the registered sinks and the closing of a hub's sinks.
//
// The hooks return before any allocation, address read or text building when the bytes are
// empty or no hub is given, so a transport without a hub pays only two tests per chunk.

#include <nuvex/capture/function_ref.hpp>
#include <nuvex/capture/hub.hpp>
#include <nuvex/capture/record.hpp>
#include <nuvex/capture/settings.hpp>
#include <nuvex/capture/sink.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace nuvex::capture {

/// Reads a UDP socket's local address; called only when a hub is present. Returns nothing when
/// the address cannot be read.
using LocalAddressFn = FunctionRef<std::optional<asio::ip::udp::endpoint>()>;

/// Hands `record` to every sink of `hub` that the filter of `settings` lets through, without
/// waiting: a busy sink list drops the record, a busy or absent filter lets everything through.
void capture_packet(const std::shared_ptr<CaptureHub>& hub,
                    const std::shared_ptr<CaptureSettings>& settings, const CaptureRecord& record);

/// TCP hook, called after a successful read or write of a connection and after counting.
void capture_tcp(const std::shared_ptr<CaptureHub>& hub,
                 const std::shared_ptr<CaptureSettings>& settings, CaptureDirection direction,
                 std::span<const std::uint8_t> bytes, const asio::ip::tcp::endpoint& local,
                 const asio::ip::tcp::endpoint& peer);

/// UDP hook, called after a datagram was sent (peer = destination) or received (peer = sender)
/// and after counting. `local_address` is called only when a hub is present.
void capture_udp(const std::shared_ptr<CaptureHub>& hub,
                 const std::shared_ptr<CaptureSettings>& settings, LocalAddressFn local_address,
                 CaptureDirection direction, std::span<const std::uint8_t> bytes,
                 const asio::ip::udp::endpoint* peer);

/// Waits for exclusive access to the sink list, calls `close` on every sink in order and removes
/// them all. A null hub does nothing.
asio::awaitable<void> close_sinks(std::shared_ptr<CaptureHub> hub);

}  // namespace nuvex::capture
