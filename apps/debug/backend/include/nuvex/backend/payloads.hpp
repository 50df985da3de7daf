#pragma once
// The page events' names and their payloads, written byte for byte.
//
// Keys come in a fixed order; an absent `peer` is null, an absent `message` is left out. Data
// is written once, in the byte form the receiving end asks for.

#include <nuvex/backend/host.hpp>
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/debug_core/events.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvex::backend {

/// Event names, one per queue, plus the update download's own.
inline constexpr std::string_view kRxEvent = "debug:rx";
inline constexpr std::string_view kTxEvent = "debug:tx";
inline constexpr std::string_view kStateEvent = "debug:state";
inline constexpr std::string_view kPeerEvent = "debug:peer";
inline constexpr std::string_view kProgressEvent = "debug:progress";
inline constexpr std::string_view kUpdateProgressEvent = "update:progress";

/// True for the events whose payloads carry bytes: received and sent data.
bool carries_bytes(std::string_view event);

/// {"channelId":n,"frames":[{"atMs":n,"peer":s|null,"bytes":[...]},...]}, bytes in `form`.
std::string rx_payload(const debug_core::RxBatchEvent& event, BytesForm form);
/// The same text appended to `out`, handed to `flush` after any frame that leaves `out` holding
/// kPayloadPieceBytes or more.
void write_rx_payload(const debug_core::RxBatchEvent& event, BytesForm form, std::string& out,
                      const PayloadFlush& flush);
/// How much a payload written in pieces gathers before it is handed on.
inline constexpr std::size_t kPayloadPieceBytes = std::size_t{64} * 1024;
/// {"channelId":n,"atMs":n,"peer":s|null,"bytes":[...]}, bytes in `form`.
std::string tx_payload(const debug_core::TxEvent& event, BytesForm form);
/// {"channelId":n,"state":s} plus "message":s for the error state only.
std::string state_payload(const debug_core::StateEvent& event);
/// {"channelId":n,"clientId":n,"addr":s,"action":"joined"|"left"}
std::string peer_payload(const debug_core::PeerEvent& event);
/// {"channelId":n,"sentBytes":n,"totalBytes":n,"status":s} plus "message":s when there is one.
std::string progress_payload(const debug_core::ProgressEvent& event);
/// {"downloaded":n,"total":n}
std::string update_progress_payload(std::uint64_t downloaded, std::uint64_t total);

}  // namespace nuvex::backend
