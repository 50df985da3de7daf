#pragma once
// The classic pcap file layout (microsecond time stamps), encoded field by field in
// little-endian whatever the host's byte order, and the naming rule of rotated files.

#include <nuvex/capture/record.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace nuvex::capture {

/// Size of the global header at the start of every file.
inline constexpr std::size_t kPcapGlobalHeaderBytes = 24;
/// Size of the header in front of every record's stored bytes.
inline constexpr std::size_t kPcapRecordHeaderBytes = 16;

/// The 24-byte global header: magic 0xa1b2c3d4, version 2.4, zone 0, sigfigs 0, snaplen, network.
std::array<std::uint8_t, kPcapGlobalHeaderBytes> pcap_global_header(std::uint32_t snaplen,
                                                                    std::uint32_t link_type);

/// The header of one record and how many payload bytes follow it.
struct PcapRecordHeader {
  std::array<std::uint8_t, kPcapRecordHeaderBytes> bytes;
  std::uint32_t incl_len;
};

/// Encodes the record header of a payload of `payload_len` bytes taken at `timestamp`: seconds
/// (low 32 bits) and microseconds, both 0 before the epoch; incl_len = min(snaplen, orig_len).
PcapRecordHeader pcap_record_header(CaptureTimestamp timestamp, std::uint64_t payload_len,
                                    std::uint32_t snaplen);

/// Path of rotated file number `file_index`: "{stem}_{index}.{extension}" beside `base`.
/// A missing stem or extension is empty text; bytes that are not UTF-8 become U+FFFD.
std::filesystem::path rotated_pcap_path(const std::filesystem::path& base,
                                        std::uint32_t file_index);

}  // namespace nuvex::capture
