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
#include <vector>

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
/// "debug:progress" for the file-send progress records the page needs: of the records waiting
/// when the forwarder gets to them, those of progress_to_emit.
asio::awaitable<void> forward_progress_events(
    runtime::BroadcastReceiver<debug_core::ProgressEvent> rx, std::shared_ptr<EventSink> sink);

/// Of progress records taken together (in publication order), those the page needs, in order:
/// a running record followed by a later record of its channel is left out, since the page keeps
/// only a channel's last progress; every other record (done, cancelled, error) is kept.
std::vector<debug_core::ProgressEvent> progress_to_emit(
    std::vector<debug_core::ProgressEvent> taken);

}  // namespace nuvex::backend
