/*
 * Computes the checksums a command can ask for: CRC-16 in the Modbus form, an 8-bit sum and an
 * 8-bit xor. Each function walks the input eight bytes at a time where it can and then handles the
 * leftover bytes one by one. checksum_bytes turns a kind into the bytes to append, and
 * append_checksum returns a copy of the input followed by those bytes.
 */
#include <nuvex/backend/checksum.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace nuvex::backend {
namespace {

// Each entry is the result of eight right-shift steps applied to one byte value, XORing in the
// constant whenever the low bit shifted out is set.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

// Tables for eight bytes at a time: kCrcSlices[k][i] is the CRC step of byte i followed by k
// zero bytes, so one word of input costs eight independent lookups instead of a chain of eight.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc_slices() {
  std::array<std::array<std::uint16_t, 256>, 8> slices{};
  slices[0] = make_crc_table();
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint16_t previous = slices[k - 1][i];
      slices[k][i] = static_cast<std::uint16_t>((previous >> 8) ^ slices[0][previous & 0xFFU]);
    }
  }
  return slices;
}

constexpr std::array<std::array<std::uint16_t, 256>, 8> kCrcSlices = make_crc_slices();

// memcpy reads eight bytes without any alignment requirement; the word comes out in host byte
// order, which sum8 and xor8 do not depend on, since every byte counts equally there.
std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

}  // namespace

// Matching is exact and case-sensitive; any other text, including an empty one, gives nullopt.
std::optional<ChecksumKind> read_checksum_kind(std::string_view text) noexcept {
  if (text == "crc16-modbus") return ChecksumKind::Crc16Modbus;
  if (text == "sum8") return ChecksumKind::Sum8;
  if (text == "xor8") return ChecksumKind::Xor8;
  return std::nullopt;
}

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) noexcept {
  std::uint16_t crc = 0xFFFF;
  std::size_t i = 0;
  // i never exceeds the size, so the subtraction cannot wrap. With 11 bytes there is one
  // eight-byte step, and the remaining 3 bytes go through the byte loop.
  for (; bytes.size() - i >= 8; i += 8) {
    const std::uint8_t* p = bytes.data() + i;
    // The running CRC only touches the next two bytes, so it is folded into p[0] and p[1]; those
    // bytes then use the tables for seven and six following bytes.
    const auto low = static_cast<std::uint8_t>((crc & 0xFFU) ^ p[0]);
    const auto high = static_cast<std::uint8_t>((crc >> 8) ^ p[1]);
    crc = static_cast<std::uint16_t>(
        kCrcSlices[7][low] ^ kCrcSlices[6][high] ^ kCrcSlices[5][p[2]] ^ kCrcSlices[4][p[3]] ^
        kCrcSlices[3][p[4]] ^ kCrcSlices[2][p[5]] ^ kCrcSlices[1][p[6]] ^ kCrcSlices[0][p[7]]);
  }
  for (const std::uint8_t b : bytes.subspan(i)) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFFU]);
  }
  return crc;
}

std::uint8_t sum8(std::span<const std::uint8_t> bytes) noexcept {
  // Bytes are added a lane at a time: each 64-bit word is split into its even and odd bytes,
  // widened to 16-bit lanes; a lane gains at most 510 per word, so 128 words fit before it
  // could overflow.
  constexpr std::uint64_t kLaneMask = 0x00FF00FF00FF00FFULL;
  std::uint32_t total = 0;
  std::size_t i = 0;
  while (bytes.size() - i >= 8) {
    std::uint64_t lanes = 0;
    // Chunks are capped at 128 words: 128 × 510 = 65280 still fits in a 16-bit lane.
    const std::size_t words = std::min<std::size_t>((bytes.size() - i) / 8, 128);
    for (std::size_t w = 0; w < words; ++w, i += 8) {
      const std::uint64_t word = load_word(bytes.data() + i);
      lanes += (word & kLaneMask) + ((word >> 8) & kLaneMask);
    }
    // The four lanes are added into total, and the next chunk starts from fresh lanes.
    for (int lane = 0; lane < 4; ++lane)
      total += static_cast<std::uint32_t>((lanes >> (16 * lane)) & 0xFFFFU);
  }
  for (; i < bytes.size(); ++i) total += bytes[i];
  // The result is the sum modulo 256; for example, bytes 200 and 100 total 300, which gives 44.
  return static_cast<std::uint8_t>(total);
}

std::uint8_t xor8(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; bytes.size() - i >= 8; i += 8) acc ^= load_word(bytes.data() + i);
  // Three folds XOR all eight bytes of acc into its low byte, which equals XORing those bytes one
  // at a time.
  acc ^= acc >> 32;
  acc ^= acc >> 16;
  acc ^= acc >> 8;
  auto result = static_cast<std::uint8_t>(acc);
  for (; i < bytes.size(); ++i) result ^= bytes[i];
  return result;
}

std::vector<std::uint8_t> checksum_bytes(std::span<const std::uint8_t> bytes, ChecksumKind kind) {
  switch (kind) {
    case ChecksumKind::Crc16Modbus: {
      const std::uint16_t crc = crc16_modbus(bytes);
      // The low byte comes first; a CRC of 0x1234 is appended as 0x34 then 0x12.
      return {static_cast<std::uint8_t>(crc & 0xFFU), static_cast<std::uint8_t>(crc >> 8)};
    }
    case ChecksumKind::Sum8: return {sum8(bytes)};
    case ChecksumKind::Xor8: return {xor8(bytes)};
  }
  // Reached only for a value outside the three kinds; the empty result makes append_checksum add
  // nothing.
  return {};
}

std::vector<std::uint8_t> append_checksum(std::span<const std::uint8_t> bytes, ChecksumKind kind) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  const std::vector<std::uint8_t> check = checksum_bytes(bytes, kind);
  out.insert(out.end(), check.begin(), check.end());
  return out;
}

}  // namespace nuvex::backend
