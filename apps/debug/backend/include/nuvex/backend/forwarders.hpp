#pragma once
// The five forwarders: each takes its queue's records in order and emits them as page events.
//
// A forwarder runs until its queue is closed. A receiver that fell behind logs
// "debug event receiver lagged" (WARN, target nuvex_debug_app, field skipped) and goes on with
// the oldest record still held; a failed emission drops that record silently.

#include <nuvex/backend/host.hpp>
#include <nuvex/debug_core/events.hpp>
#include <nuvex/runtime/broadcast.hpp>

#include <asio.hpp>

#include <memory>

namespace nuvex::backend {

/// "debug:rx" for every received-data batch.
asio::awaitable<void> forward_rx_events(runtime::BroadcastReceiver<debug_core::RxBatchEvent> rx,
                                        std::shared_ptr<EventSink> sink);
/// "debug:tx" for every successful write.
asio::awaitable<void> forward_tx_events(runtime::BroadcastReceiver<debug_core::TxEvent> rx,
                                        std::shared_ptr<EventSink> sink);
/// "debug:state" for every channel state.
asio::awaitable<void> forward_state_events(runtime::BroadcastReceiver<debug_core::StateEvent> rx,
                                           std::shared_ptr<EventSink> sink);
/// "debug:peer" for every client joining or leaving.
asio::awaitable<void> forward_peer_events(runtime::BroadcastReceiver<debug_core::PeerEvent> rx,
                                          std::shared_ptr<EventSink> sink);
/// "debug:progress" for every file-send progress record.
asio::awaitable<void> forward_progress_events(
    runtime::BroadcastReceiver<debug_core::ProgressEvent> rx, std::shared_ptr<EventSink> sink);

}  // namespace nuvex::backend
