#pragma once
// The tasks each open channel runs: the receive tasks of serial, TCP client and UDP channels,
// and the accept loop and client readers of a TCP server channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/transport/datagram.hpp>
#include <nuvex/transport/serial.hpp>
#include <nuvex/transport/stream.hpp>

#include "manager_impl.hpp"

namespace nuvex::debug_core {

/// Reads a UDP channel until cancelled; records each sender in `last_sender`.
asio::awaitable<void> run_udp_channel(ChannelId id, std::shared_ptr<transport::UdpTransport> socket,
                                      std::shared_ptr<LastSender> last_sender,
                                      runtime::CancellationToken token, EventQueues queues);

/// What a stream reader does with the frames it holds when its token is cancelled.
enum class PendingOnCancel : std::uint8_t {
  drop,     ///< a channel's close: nothing more of the channel is published
  publish,  ///< a server client dropped or closed: what it sent before is still shown
};

/// Reads a TCP connection in batches, each frame with `peer`, until `token` is cancelled (none)
/// or the connection ends (ConnectionClosed) or a read fails (the error). Publishes what is
/// pending before it returns, except that a cancellation does what `on_cancel` says.
asio::awaitable<std::optional<core::CoreError>> receive_stream(
    ChannelId id, transport::TcpReader& reader, const std::optional<std::string>& peer,
    const runtime::CancellationToken& token, const EventQueues& queues, PendingOnCancel on_cancel);

/// Reads a TCP client channel until cancelled or its connection ends; cancels `ended` before it
/// publishes the state it ends in.
asio::awaitable<void> run_tcp_client_channel(ChannelId id, transport::TcpReader reader,
                                             runtime::CancellationToken token,
                                             runtime::CancellationToken ended, EventQueues queues);

/// Reads a serial channel until cancelled or a read fails; cancels `ended` before it publishes
/// the error it ends in.
asio::awaitable<void> run_serial_channel(ChannelId id,
                                         std::shared_ptr<transport::SerialHandle> handle,
                                         runtime::CancellationToken token,
                                         runtime::CancellationToken ended, EventQueues queues);

/// Accepts the clients of a TCP server channel until cancelled or an accept fails; starts one
/// reader per client on `executor`.
asio::awaitable<void> run_tcp_server_channel(ChannelId id, transport::TcpServerListener listener,
                                             std::shared_ptr<ClientMap> clients,
                                             runtime::CancellationToken token, EventQueues queues,
                                             asio::any_io_executor executor);

/// Reads one client of a TCP server channel until its token is cancelled or its connection
/// ends; then removes it from `clients` and announces it left if it was still there.
asio::awaitable<void> run_tcp_server_client(ChannelId id, ClientId client, std::string addr,
                                            transport::TcpReader reader,
                                            std::shared_ptr<ClientMap> clients,
                                            runtime::CancellationToken token, EventQueues queues);

}  // namespace nuvex::debug_core
