#include <nuvex/backend/forwarders.hpp>
#include <nuvex/backend/payloads.hpp>

#include <nuvex/log/log.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace nuvex::backend {
namespace {

constexpr char kTarget[] = "nuvex_debug_app";

bool is_cancellation(const std::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

// One forwarder: records of one queue, in order, each written once and emitted. Only the
// queue closing (or the task being cancelled) ends it; anything a single record does wrong
// costs that record alone.
template <class Record, class WritePayload>
asio::awaitable<void> forward(runtime::BroadcastReceiver<Record> rx,
                              std::shared_ptr<EventSink> sink, std::string_view event,
                              WritePayload write_payload) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (const auto* lagged = std::get_if<runtime::Lagged>(&next.error())) {
        NUVEX_WARN(kTarget, "debug event receiver lagged", log::num("skipped", lagged->skipped));
        continue;
      }
      co_return;  // closed: every sender is gone
    }
    try {
      std::string payload = write_payload(**next, sink->bytes_form());
      next->reset();  // the queue keeps its own copy as long as others need it
      co_await sink->emit(std::string(event), std::move(payload));
    } catch (const std::system_error& error) {
      if (is_cancellation(error)) throw;
    } catch (const std::exception&) {
      // dropped, like a failed emission
    }
  }
}

}  // namespace

asio::awaitable<void> forward_rx_events(runtime::BroadcastReceiver<debug_core::RxBatchEvent> rx,
                                        std::shared_ptr<EventSink> sink) {
  return forward(
      std::move(rx), std::move(sink), kRxEvent,
      [](const debug_core::RxBatchEvent& e, BytesForm form) { return rx_payload(e, form); });
}

asio::awaitable<void> forward_tx_events(runtime::BroadcastReceiver<debug_core::TxEvent> rx,
                                        std::shared_ptr<EventSink> sink) {
  return forward(std::move(rx), std::move(sink), kTxEvent,
                 [](const debug_core::TxEvent& e, BytesForm form) { return tx_payload(e, form); });
}

asio::awaitable<void> forward_state_events(runtime::BroadcastReceiver<debug_core::StateEvent> rx,
                                           std::shared_ptr<EventSink> sink) {
  return forward(std::move(rx), std::move(sink), kStateEvent,
                 [](const debug_core::StateEvent& e, BytesForm) { return state_payload(e); });
}

asio::awaitable<void> forward_peer_events(runtime::BroadcastReceiver<debug_core::PeerEvent> rx,
                                          std::shared_ptr<EventSink> sink) {
  return forward(std::move(rx), std::move(sink), kPeerEvent,
                 [](const debug_core::PeerEvent& e, BytesForm) { return peer_payload(e); });
}

asio::awaitable<void> forward_progress_events(
    runtime::BroadcastReceiver<debug_core::ProgressEvent> rx, std::shared_ptr<EventSink> sink) {
  return forward(std::move(rx), std::move(sink), kProgressEvent,
                 [](const debug_core::ProgressEvent& e, BytesForm) { return progress_payload(e); });
}

}  // namespace nuvex::backend
