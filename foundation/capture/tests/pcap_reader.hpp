#pragma once
// A pcap reader for the capture tests, apart from the writer under test.

#include <cstdint>
#include <vector>

namespace nuvex::capture {

/// One record as read back from a file.
struct ReadRecord {
  std::uint32_t ts_sec;
  std::uint32_t ts_usec;
  std::uint32_t incl_len;
  std::uint32_t orig_len;
  std::vector<std::uint8_t> data;
};

/// Reads a classic little-endian pcap file; fails the current test on a malformed one.
std::vector<ReadRecord> read_pcap_records(const std::vector<std::uint8_t>& bytes);

}  // namespace nuvex::capture
