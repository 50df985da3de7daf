#include <nuvex/capture/pcap_format.hpp>

#include <nuvex/base/utf8.hpp>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace nuvex::capture {
namespace {

constexpr std::uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr std::uint16_t kVersionMajor = 2;
constexpr std::uint16_t kVersionMinor = 4;

// Stores `value` little-endian at `out`, one byte at a time, so the host's order never matters.
template <class T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}

}  // namespace

std::array<std::uint8_t, kPcapGlobalHeaderBytes> pcap_global_header(std::uint32_t snaplen,
                                                                    std::uint32_t link_type) {
  std::array<std::uint8_t, kPcapGlobalHeaderBytes> header{};
  put_le(&header[0], kMagicMicroseconds);
  put_le(&header[4], kVersionMajor);
  put_le(&header[6], kVersionMinor);
  put_le(&header[8], std::int32_t{0});    // thiszone: time stamps are UTC
  put_le(&header[12], std::uint32_t{0});  // sigfigs
  put_le(&header[16], snaplen);
  put_le(&header[20], link_type);
  return header;
}

PcapRecordHeader pcap_record_header(CaptureTimestamp timestamp, std::uint64_t payload_len,
                                    std::uint32_t snaplen) {
  // The classic format has no way to write a time before the epoch.
  const bool before_epoch = timestamp.seconds < 0;
  const auto ts_sec = before_epoch ? 0U : static_cast<std::uint32_t>(timestamp.seconds);
  const auto ts_usec = before_epoch ? 0U : timestamp.nanos / 1000U;
  const auto orig_len = static_cast<std::uint32_t>(payload_len);
  const std::uint32_t incl_len = std::min(snaplen, orig_len);

  PcapRecordHeader header{};
  put_le(&header.bytes[0], ts_sec);
  put_le(&header.bytes[4], ts_usec);
  put_le(&header.bytes[8], incl_len);
  put_le(&header.bytes[12], orig_len);
  header.incl_len = incl_len;
  return header;
}

std::filesystem::path rotated_pcap_path(const std::filesystem::path& base,
                                        std::uint32_t file_index) {
  const std::string name = base.filename().string();
  std::string stem;
  std::string extension;
  if (name != "." && name != "..") {
    const std::size_t dot = name.rfind('.');
    // No dot, or a leading dot only (".hidden"): the whole name is the stem.
    if (dot == std::string::npos || dot == 0) {
      stem = name;
    } else {
      stem = name.substr(0, dot);
      extension = name.substr(dot + 1);
    }
  }
  const std::string rotated =
      fmt::format("{}_{}.{}", base::utf8_lossy(stem), file_index, base::utf8_lossy(extension));
  return base.parent_path() / rotated;
}

}  // namespace nuvex::capture
