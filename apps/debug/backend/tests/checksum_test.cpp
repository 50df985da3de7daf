/*
 * Checks append_checksum, read_checksum_kind and the three checksum functions. Each checksum is
 * compared with a plain reference that works one byte (and, for the CRC, one bit) at a time. Fixed
 * vectors check the appended bytes. Seeded random data checks every small length and several large
 * ones at three start offsets. For example, Sum8 of {0xFF, 0xFF} is 510 mod 256 = 0xFE, and Xor8
 * of {1, 2, 3} is 1^2^3 = 0.
 */
#include <nuvex/backend/checksum.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace nuvex::backend {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(std::string_view text) { return {text.begin(), text.end()}; }

// The definitions, bit by bit and byte by byte, without tables or wide words.
std::uint16_t crc_reference(const Bytes& bytes) {
  // Starts at 0xFFFF, so empty input gives FF FF, as in the vector table.
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}
std::uint8_t sum_reference(const Bytes& bytes) {
  unsigned total = 0;
  // Reduces modulo 256 at each step, so total never exceeds 255.
  for (const std::uint8_t b : bytes) total = (total + b) % 256;
  return static_cast<std::uint8_t>(total);
}
std::uint8_t xor_reference(const Bytes& bytes) {
  std::uint8_t total = 0;
  for (const std::uint8_t b : bytes) total ^= b;
  return total;
}

TEST(Checksum, KnownVectors) {
  struct Case {
    Bytes input;
    ChecksumKind kind;
    Bytes appended;
  };
  // The CRC of "123456789" is 0x4B37, which is appended low byte first as 37 4B.
  const std::vector<Case> cases = {
      {ascii("123456789"), ChecksumKind::Crc16Modbus, {0x37, 0x4B}},
      {ascii("123456789"), ChecksumKind::Sum8, {0xDD}},
      {ascii("123456789"), ChecksumKind::Xor8, {0x31}},
      {{1, 2, 3}, ChecksumKind::Crc16Modbus, {0x61, 0x61}},
      {{1, 2, 3}, ChecksumKind::Sum8, {0x06}},
      {{1, 2, 3}, ChecksumKind::Xor8, {0x00}},
      {{0xFF, 0xFF}, ChecksumKind::Sum8, {0xFE}},
      {{}, ChecksumKind::Crc16Modbus, {0xFF, 0xFF}},
      {{}, ChecksumKind::Sum8, {0x00}},
      {{}, ChecksumKind::Xor8, {0x00}},
  };
  for (const Case& c : cases) {
    Bytes expected = c.input;
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(append_checksum(c.input, c.kind), expected);
  }
}

TEST(Checksum, KindTextsAreExact) {
  EXPECT_EQ(read_checksum_kind("crc16-modbus"), ChecksumKind::Crc16Modbus);
  EXPECT_EQ(read_checksum_kind("sum8"), ChecksumKind::Sum8);
  EXPECT_EQ(read_checksum_kind("xor8"), ChecksumKind::Xor8);
  // Only the exact lowercase texts are accepted: a change of case, a shorter name, or trailing
  // space or newline all fail.
  for (std::string_view other : {"CRC16-MODBUS", "Sum8", "crc16", "xor8 ", "", "crc16-modbus\n"}) {
    EXPECT_FALSE(read_checksum_kind(other)) << other;
  }
}

// The wide-word sum and xor must equal the byte-by-byte definitions at every length and
// alignment, including long runs of 0xFF that would overflow a narrow lane.
TEST(Checksum, MatchesBitwiseReferenceOnRandomInput) {
  // A fixed seed makes each run see the same data.
  std::mt19937 random(12345);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  // Lengths 1023 to 1025, 4103 and 65536 lie on and around power-of-two sizes.
  for (std::size_t n : {1023U, 1024U, 1025U, 4096U + 7U, 65536U}) sizes.push_back(n);
  for (const std::size_t size : sizes) {
    // Three spare bytes let each length be sliced at offsets 0 to 2, so the start is not always
    // aligned.
    Bytes data(size + 3);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const Bytes slice(data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + size));
      ASSERT_EQ(crc16_modbus(std::span(data).subspan(offset, size)), crc_reference(slice)) << size;
      ASSERT_EQ(sum8(std::span(data).subspan(offset, size)), sum_reference(slice)) << size;
      ASSERT_EQ(xor8(std::span(data).subspan(offset, size)), xor_reference(slice)) << size;
    }
  }
  // 100000 × 255 mod 256 is 96, and it takes a total far past what a narrow counter lane could
  // hold.
  const Bytes all_ones(100000, 0xFF);
  EXPECT_EQ(sum8(all_ones), sum_reference(all_ones));
}

}  // namespace
}  // namespace nuvex::backend
