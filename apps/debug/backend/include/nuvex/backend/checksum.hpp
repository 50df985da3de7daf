#pragma once
// The checksums the send pane can append: CRC-16/MODBUS, 8-bit sum, 8-bit exclusive or.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nuvex::backend {

/// Which checksum to append.
enum class ChecksumKind : std::uint8_t {
  Crc16Modbus = 0,  ///< "crc16-modbus": 2 bytes, low byte first
  Sum8 = 1,         ///< "sum8": 1 byte
  Xor8 = 2,         ///< "xor8": 1 byte
};

/// Reads a kind from its exact, case-sensitive text; none for any other text.
std::optional<ChecksumKind> read_checksum_kind(std::string_view text) noexcept;

/// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final xor), table-driven, eight bytes a
/// step.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) noexcept;
/// Sum of all bytes modulo 256.
std::uint8_t sum8(std::span<const std::uint8_t> bytes) noexcept;
/// All bytes combined with exclusive or.
std::uint8_t xor8(std::span<const std::uint8_t> bytes) noexcept;

/// The checksum's bytes for `bytes` (CRC low byte first).
std::vector<std::uint8_t> checksum_bytes(std::span<const std::uint8_t> bytes, ChecksumKind kind);

/// A copy of `bytes` followed by the checksum's bytes.
std::vector<std::uint8_t> append_checksum(std::span<const std::uint8_t> bytes, ChecksumKind kind);

}  // namespace nuvex::backend
