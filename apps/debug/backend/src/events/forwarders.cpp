#include <nuvex/backend/forwarders.hpp>
#include <nuvex/backend/payloads.hpp>

#include <nuvex/log/log.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace nuvex::backend {
namespace {

constexpr char kTarget[] = "nuvex_debug_app";

bool is_cancellation(const std::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

// True when a receive error says records were lost (logged); the receiver goes on.
template <class Error>
bool warned_lag(const Error& error) {
  const auto* lagged = std::get_if<runtime::Lagged>(&error);
  if (!lagged) return false;
  NUVEX_WARN(kTarget, "debug event receiver lagged", log::num("skipped", lagged->skipped));
  return true;
}

// A payload that cannot be written or emitted is dropped; the log says so.
void warn_dropped(std::string_view event, const std::exception& error) {
  NUVEX_WARN(kTarget, "debug event dropped", log::text("event", event),
             log::err("error", error.what()));
}

// Emits the payload `write` gives; a payload that cannot be written or emitted is dropped.
template <class Write>
asio::awaitable<void> emit_text(EventSink& sink, std::string_view event, Write write) {
  try {
    std::string payload = write();
    co_await sink.emit(std::string(event), std::move(payload));
  } catch (const std::system_error& error) {
    if (is_cancellation(error)) throw;
    warn_dropped(event, error);
  } catch (const std::exception& error) {
    warn_dropped(event, error);
  }
}

// One forwarder: records of one queue, in order, each emitted with a writer of its payload that
// the sink calls when it gets to the record (holding it until then). Only the queue closing (or
// the task being cancelled) ends it; anything a single record does wrong costs that record alone.
template <class Record, class WritePayload>
asio::awaitable<void> forward(runtime::BroadcastReceiver<Record> rx,
                              std::shared_ptr<EventSink> sink, std::string_view event,
                              WritePayload write_payload) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (warned_lag(next.error())) continue;
      co_return;  // closed: every sender is gone
    }
    try {
      co_await sink->emit_written(
          std::string(event), [record = std::move(*next), form = sink->bytes_form(), write_payload](
                                  std::string& out, const PayloadFlush& flush) {
            write_payload(*record, form, out, flush);
          });
    } catch (const std::system_error& error) {
      if (is_cancellation(error)) throw;
      warn_dropped(event, error);
    } catch (const std::exception& error) {
      warn_dropped(event, error);
    }
  }
}

// A payload written whole, for the records whose payloads are short or a single value.
template <class Record, class Write>
auto whole(Write write) {
  return [write](const Record& record, BytesForm form, std::string& out, const PayloadFlush&) {
    out.append(write(record, form));
  };
}

// The progress forwarder: as forward(), but it takes every record waiting at once and emits
// only those the page needs (progress_to_emit), so a send of many small chunks costs the page
// a few events instead of one per chunk while the page is busy with the sent data.
asio::awaitable<void> forward_progress(runtime::BroadcastReceiver<debug_core::ProgressEvent> rx,
                                       std::shared_ptr<EventSink> sink) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (warned_lag(next.error())) continue;
      co_return;  // closed: every sender is gone
    }
    std::vector<debug_core::ProgressEvent> taken{**next};
    next->reset();
    for (;;) {
      auto more = rx.try_recv();
      if (more) {
        taken.push_back(**more);
        continue;
      }
      if (warned_lag(more.error())) continue;
      break;  // nothing more right now, or closed (the next recv says so)
    }
    for (const auto& record : progress_to_emit(std::move(taken))) {
      co_await emit_text(*sink, kProgressEvent, [&] { return progress_payload(record); });
    }
  }
}

}  // namespace

std::vector<debug_core::ProgressEvent> progress_to_emit(
    std::vector<debug_core::ProgressEvent> taken) {
  std::vector<debug_core::ProgressEvent> kept;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto& record = taken[i];
    const bool superseded =
        record.status == debug_core::ProgressStatus::Running &&
        std::any_of(taken.begin() + static_cast<std::ptrdiff_t>(i) + 1, taken.end(),
                    [&](const auto& later) { return later.channel_id == record.channel_id; });
    if (!superseded) kept.push_back(std::move(taken[i]));
  }
  return kept;
}

asio::awaitable<void> forward_rx_events(runtime::BroadcastReceiver<debug_core::RxBatchEvent> rx,
                                        std::shared_ptr<EventSink> sink) {
  // A batch is written frame by frame, so a sink that writes as it goes never holds it whole.
  return forward(std::move(rx), std::move(sink), kRxEvent,
                 [](const debug_core::RxBatchEvent& e, BytesForm form, std::string& out,
                    const PayloadFlush& flush) { write_rx_payload(e, form, out, flush); });
}

asio::awaitable<void> forward_tx_events(runtime::BroadcastReceiver<debug_core::TxEvent> rx,
                                        std::shared_ptr<EventSink> sink) {
  return forward(std::move(rx), std::move(sink), kTxEvent,
                 whole<debug_core::TxEvent>([](const debug_core::TxEvent& e, BytesForm form) {
                   return tx_payload(e, form);
                 }));
}

asio::awaitable<void> forward_state_events(runtime::BroadcastReceiver<debug_core::StateEvent> rx,
                                           std::shared_ptr<EventSink> sink) {
  return forward(std::move(rx), std::move(sink), kStateEvent,
                 whole<debug_core::StateEvent>(
                     [](const debug_core::StateEvent& e, BytesForm) { return state_payload(e); }));
}

asio::awaitable<void> forward_peer_events(runtime::BroadcastReceiver<debug_core::PeerEvent> rx,
                                          std::shared_ptr<EventSink> sink) {
  return forward(std::move(rx), std::move(sink), kPeerEvent,
                 whole<debug_core::PeerEvent>(
                     [](const debug_core::PeerEvent& e, BytesForm) { return peer_payload(e); }));
}

asio::awaitable<void> forward_progress_events(
    runtime::BroadcastReceiver<debug_core::ProgressEvent> rx, std::shared_ptr<EventSink> sink) {
  return forward_progress(std::move(rx), std::move(sink));
}

}  // namespace nuvex::backend
