/*
 * Parses classic little-endian pcap bytes back into records for the capture tests, separately from
 * the writer being tested. It expects a 24-byte global header, then 16-byte record headers, each
 * followed by incl_len data bytes.
 */
#include "pcap_reader.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace nuvex::capture {
namespace {

// Assembles four bytes starting at at, lowest first; the caller keeps at + 4 within the vector.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::vector<ReadRecord> read_pcap_records(const std::vector<std::uint8_t>& bytes) {
  std::vector<ReadRecord> records;
  // A file that is too short or has another magic fails the test and yields no records; the other
  // header fields are not checked.
  if (bytes.size() < 24 || le32(bytes, 0) != 0xa1b2c3d4) {
    ADD_FAILURE() << "not a pcap file of " << bytes.size() << " bytes";
    return records;
  }
  std::size_t at = 24;
  while (at < bytes.size()) {
    // Stops at the first truncated header or data with a test failure, keeping the records read
    // before it. at never passes the size, so the subtraction cannot wrap.
    if (bytes.size() - at < 16) {
      ADD_FAILURE() << "truncated record header at " << at;
      break;
    }
    ReadRecord record{
        le32(bytes, at), le32(bytes, at + 4), le32(bytes, at + 8), le32(bytes, at + 12), {}};
    at += 16;
    if (bytes.size() - at < record.incl_len) {
      ADD_FAILURE() << "truncated record data at " << at;
      break;
    }
    record.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + record.incl_len));
    at += record.incl_len;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace nuvex::capture
