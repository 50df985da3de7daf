#pragma once
// The body of a pcap writer's worker thread and the state it owns.

#include "buffered_file.hpp"
#include "command_queue.hpp"

#include <nuvex/core/io_error.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace nuvex::capture::detail {

/// Log target of the writer.
inline constexpr std::string_view kPcapLogTarget = "nuvex_capture::pcap";

/// The file being written.
struct PcapFile {
  BufferedFile out;
  std::uint64_t bytes_written = 24;  ///< header and records so far, buffered ones included
  std::uint32_t file_index = 0;      ///< 0 for the base path, n for the n-th rotated file
  bool failed = false;               ///< a write failed: no more records go into this file
};

/// What the worker needs besides its queue and file.
struct PcapWorkerConfig {
  std::filesystem::path path;
  std::uint64_t max_file_bytes;
  std::uint32_t snaplen;
  std::uint32_t link_type;
  bool rotate;
};

/// Shared between the writer and its worker; read by the writer only after the join.
struct PcapWorkerStatus {
  std::optional<core::IoError> first_error;
};

/// Writes the header, then every command until `Close` or the end of the queue; then flushes,
/// closes the file and closes the queue's receiving side.
void pcap_worker_main(const std::shared_ptr<CommandQueue>& queue, PcapFile file,
                      PcapWorkerConfig config, const std::shared_ptr<PcapWorkerStatus>& status);

}  // namespace nuvex::capture::detail
