/*
 * Checks the byte-building helpers of the pcap format against hand-written expectations. These
 * cover the 24-byte little-endian global header, the 16-byte record header built from a capture
 * timestamp, payload length and snaplen, and the file names used when rotation moves on to a new
 * file. No files or threads are involved.
 */
#include <nuvex/capture/pcap_format.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace nuvex::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a fixed-size header into a vector so it can be compared with the expected byte lists and
// printed on failure.
template <std::size_t N>
Bytes as_vector(const std::array<std::uint8_t, N>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(PcapFormat, GlobalHeaderIsLittleEndianFieldByField) {
  const Bytes expected = {0xd4, 0xc3, 0xb2, 0xa1,   // magic: microsecond time stamps
                          0x02, 0x00, 0x04, 0x00,   // version 2.4
                          0x00, 0x00, 0x00, 0x00,   // thiszone
                          0x00, 0x00, 0x00, 0x00,   // sigfigs
                          0xff, 0xff, 0x00, 0x00,   // snaplen 65535
                          0x93, 0x00, 0x00, 0x00};  // link type 147
  EXPECT_EQ(as_vector(pcap_global_header(65535, 147)), expected);
}

TEST(PcapFormat, RecordHeaderFields) {
  // One record-header case: expected holds all 16 header bytes, and incl_len is the stored length
  // the helper also reports on its own.
  struct Case {
    const char* name;
    CaptureTimestamp timestamp;
    std::uint64_t payload_len;
    std::uint32_t snaplen;
    Bytes expected;
    std::uint32_t incl_len;
  };
  // The cases cover nanoseconds cut down to microseconds, so 999,999,999 ns gives 999,999 µs
  // rather than a carried second. They also cover payloads longer than, equal to and shorter than
  // snaplen, and timestamps before the epoch or beyond 32 bits of seconds.
  const Case cases[] = {
      {"1500 ms after the epoch",
       {1, 500'000'000},
       3,
       65535,
       {0x01, 0, 0, 0, 0x20, 0xa1, 0x07, 0, 0x03, 0, 0, 0, 0x03, 0, 0, 0},
       3},
      {"microseconds are truncated",
       {0, 999'999'999},
       0,
       65535,
       {0, 0, 0, 0, 0x3f, 0x42, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0},
      {"longer than snaplen keeps orig_len",
       {2, 0},
       70000,
       65535,
       {0x02, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0x70, 0x11, 0x01, 0},
       65535},
      {"exactly snaplen is not cut",
       {2, 0},
       65535,
       65535,
       {0x02, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0xff, 0xff, 0, 0},
       65535},
      {"before the epoch",
       {-1, 999'000'000},
       1,
       65535,
       {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0},
       1},
      {"far before the epoch",
       {-4'000'000'000LL, 5'000},
       1,
       65535,
       {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0},
       1},
      {"seconds keep their low 32 bits",
       {0x1'0000'0005LL, 1'000},
       0,
       65535,
       {0x05, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0},
  };
  for (const Case& c : cases) {
    // Tags any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    // The header comes back with both its bytes and incl_len, so a caller knows how many payload
    // bytes to write after it.
    const PcapRecordHeader header = pcap_record_header(c.timestamp, c.payload_len, c.snaplen);
    EXPECT_EQ(as_vector(header.bytes), c.expected);
    EXPECT_EQ(header.incl_len, c.incl_len);
  }
}

TEST(PcapFormat, RotatedFileNames) {
  // base is the path given to the writer and index the number of the rotated file.
  struct Case {
    std::string base;
    std::uint32_t index;
    std::string expected;
  };
  // The index goes before the last extension only. A name with no extension, an empty one, or only
  // a leading dot ends in a bare dot after the index. "..x" splits at its last dot, so the stem
  // "." takes the index. Ill-formed UTF-8 in the name comes back with U+FFFD.
  const Case cases[] = {
      {"folder/cap.pcap", 1, "folder/cap_1.pcap"},
      {"folder/cap.pcap", 2, "folder/cap_2.pcap"},
      {"/abs/sub/cap.pcap", 12, "/abs/sub/cap_12.pcap"},
      {"cap.pcap", 3, "cap_3.pcap"},                            // bare name: current folder
      {"folder/archive.tar.gz", 1, "folder/archive.tar_1.gz"},  // only the last extension
      {"folder/cap", 1, "folder/cap_1."},                       // no extension: name ends in a dot
      {"folder/cap.", 1, "folder/cap_1."},                      // empty extension
      {"folder/.hidden", 1, "folder/.hidden_1."},               // a leading dot is no extension
      {"folder/..x", 1, "folder/._1.x"},
      {"folder/a\xff"
       "b.p\xc3",
       1,
       "folder/a\xef\xbf\xbd"
       "b_1.p\xef\xbf\xbd"},                                          // not UTF-8
      {"folder/x\xe2\x82.p", 1, "folder/x\xef\xbf\xbd_1.p"},          // cut sequence: one U+FFFD
      {"folder/\xe2\x82\xac.pcap", 1, "folder/\xe2\x82\xac_1.pcap"},  // valid UTF-8 kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(rotated_pcap_path(c.base, c.index).string(), c.expected);
  }
}

}  // namespace
}  // namespace nuvex::capture
