/*
 * Builds the JSON text of the events sent to the page: received batches, sent bytes, channel
 * state, peer changes, send progress and update download progress. Byte arrays are written in the
 * chosen BytesForm, and the payloads that carry bytes reserve an estimated size first. Received
 * batches can also be written piecewise through a flush callback, so a sink can take the text out
 * between frames instead of holding the whole batch.
 */
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/backend/payloads.hpp>

namespace nuvex::backend {
namespace {

// Room for the keys and numbers around the byte arrays, so most payloads grow once.
constexpr std::size_t kFrameOverhead = 64;

// Characters `count` bytes take at most in `form`.
std::size_t bytes_text_size(std::size_t count, BytesForm form) {
  // Upper bounds per form: base64 takes four characters for each started group of three bytes plus
  // two quotes, so 5 bytes give 8 + 2 = 10; attached takes one per byte plus one and
  // kAttachedCountBytes.
  switch (form) {
    case BytesForm::base64: return (count + 2) / 3 * 4 + 2;
    case BytesForm::attached: return count + 1 + kAttachedCountBytes;
    case BytesForm::decimal: break;
  }
  // Decimal allows three digits and a comma per byte plus the two brackets, so 3 bytes give 14,
  // enough for [255,255,255].
  return count * 4 + 2;
}

void write_frame(JsonWriter& json, const debug_core::RxFrame& frame, BytesForm form) {
  json.begin_object();
  json.key("atMs");
  json.number(frame.at_ms);
  json.key("peer");
  json.optional_string(frame.peer);
  json.key("bytes");
  json.bytes(frame.bytes, form);
  json.end_object();
}

}  // namespace

// Only received and sent events carry byte arrays.
bool carries_bytes(std::string_view event) { return event == kRxEvent || event == kTxEvent; }

std::string rx_payload(const debug_core::RxBatchEvent& event, BytesForm form) {
  // The overhead is added once for the batch and once per frame; an estimate that falls short only
  // costs extra growth of the string.
  std::size_t estimate = kFrameOverhead;
  for (const auto& frame : event.frames)
    estimate += bytes_text_size(frame.bytes.size(), form) + kFrameOverhead;
  std::string out;
  out.reserve(estimate);
  // The flush does nothing here, so the whole payload stays in out.
  write_rx_payload(event, form, out, [](std::string&) {});
  return out;
}

void write_rx_payload(const debug_core::RxBatchEvent& event, BytesForm form, std::string& out,
                      const PayloadFlush& flush) {
  JsonWriter json(out);  // it only appends, so `out` may be emptied between values
  json.begin_object();
  json.key("channelId");
  json.number(event.channel_id);
  json.key("frames");
  json.begin_array();
  for (const auto& frame : event.frames) {
    write_frame(json, frame, form);
    // The check runs only after a whole frame, so a frame is never split and a piece can pass
    // kPayloadPieceBytes by up to one frame; the closing brackets are appended after the last
    // flush.
    if (out.size() >= kPayloadPieceBytes) flush(out);
  }
  json.end_array();
  json.end_object();
}

std::string tx_payload(const debug_core::TxEvent& event, BytesForm form) {
  std::string out;
  out.reserve(bytes_text_size(event.bytes.size(), form) + kFrameOverhead);
  JsonWriter json(out);
  json.begin_object();
  json.key("channelId");
  json.number(event.channel_id);
  json.key("atMs");
  json.number(event.at_ms);
  json.key("peer");
  json.optional_string(event.peer);
  json.key("bytes");
  json.bytes(event.bytes, form);
  json.end_object();
  return out;
}

std::string state_payload(const debug_core::StateEvent& event) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("channelId");
  json.number(event.channel_id);
  json.key("state");
  json.string(debug_core::channel_state_text(event.state.kind));
  // The message is written only for the Error state.
  if (event.state.kind == debug_core::ChannelState::Kind::Error) {
    json.key("message");
    json.string(event.state.message);
  }
  json.end_object();
  return out;
}

std::string peer_payload(const debug_core::PeerEvent& event) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("channelId");
  json.number(event.channel_id);
  json.key("clientId");
  json.number(event.client_id);
  json.key("addr");
  json.string(event.addr);
  json.key("action");
  json.string(debug_core::peer_action_text(event.action));
  json.end_object();
  return out;
}

std::string progress_payload(const debug_core::ProgressEvent& event) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("channelId");
  json.number(event.channel_id);
  json.key("sentBytes");
  json.number(event.sent_bytes);
  json.key("totalBytes");
  json.number(event.total_bytes);
  json.key("status");
  json.string(debug_core::progress_status_text(event.status));
  // The message key is left out when the event has none.
  if (event.message) {
    json.key("message");
    json.string(*event.message);
  }
  json.end_object();
  return out;
}

std::string update_progress_payload(std::uint64_t downloaded, std::uint64_t total) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("downloaded");
  json.number(downloaded);
  json.key("total");
  json.number(total);
  json.end_object();
  return out;
}

}  // namespace nuvex::backend
