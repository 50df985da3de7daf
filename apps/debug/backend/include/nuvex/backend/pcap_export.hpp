#pragma once
// Saving a channel's messages as a pcap capture file.

#include <nuvex/backend/json_document.hpp>
#include <nuvex/base/expected.hpp>
#include <nuvex/capture/record.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::backend {

/// One message of an export: an object {atMs, dir, peer, bytes} (keys in any order, peer
/// optional, other keys ignored, a key given twice fails) or the array [atMs, dir, peer, bytes].
struct PcapRecord {
  std::uint64_t at_ms = 0;          ///< milliseconds since the Unix epoch
  std::string dir;                  ///< "send" for sent bytes; anything else means received
  std::optional<std::string> peer;  ///< the peer's address text, if any
  std::vector<std::uint8_t> bytes;  ///< the message's bytes

  friend bool operator==(const PcapRecord&, const PcapRecord&) = default;
};

/// The arguments of export_pcap as read in one pass over their JSON text.
struct PcapExportArgs {
  std::string path;
  std::vector<PcapRecord> records;
};

/// Reads a list of records; the error is the reading error of the first fault in list order,
/// e.g. "duplicate field `dir`".
Expected<std::vector<PcapRecord>, std::string> read_pcap_records(JsonView value);

/// Reads `path` then `records` from the arguments' JSON text as the command does. The error is
/// the whole argument error text of the first argument that fails, e.g.
/// "invalid args `records` for command `export_pcap`: duplicate field `dir`".
Expected<PcapExportArgs, std::string> read_pcap_export_args(std::string_view args_json);

/// The capture record of one message: timestamp from atMs, payload copied, protocol
/// "debug-raw", Outbound exactly for dir "send", conversation = peer.
capture::CaptureRecord to_capture_record(const PcapRecord& record);

/// Writes the records into a new pcap file at `path` (link type 147, snaplen 65535) and waits
/// until it is complete. The file is written beside the target and renamed over it only once
/// whole, as write_text_file_now saves: a failed export leaves an existing capture as it was
/// and no temporary file. Errors: "invalid request: create pcap '{}' failed: {}" (also for
/// what write_text_file_now refuses: a NUL byte in the path, a target that is not a regular
/// file) and "invalid request: write pcap '{}' failed: {}" (a failed write or rename, or a
/// record that could not be queued). Blocking.
Expected<void, std::string> export_pcap(const std::string& path,
                                        const std::vector<PcapRecord>& records);

}  // namespace nuvex::backend
