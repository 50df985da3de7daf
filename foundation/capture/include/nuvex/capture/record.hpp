#pragma once
// One captured chunk of bytes, as the transports report it to the capture sinks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvex::capture {

/// Which way the bytes went, seen from this program.
enum class CaptureDirection : std::uint8_t {
  Outbound = 0,  ///< bytes the program sent
  Inbound = 1,   ///< bytes the program received
};

/// Wall-clock time of a chunk: whole seconds since the Unix epoch (negative before it) and
/// nanoseconds within that second (0 to 999,999,999).
struct CaptureTimestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  /// The current wall-clock time.
  static CaptureTimestamp now() noexcept;

  friend bool operator==(const CaptureTimestamp&, const CaptureTimestamp&) = default;
};

/// A span of time as seconds and nanoseconds (reserved; no record of this program carries one).
struct CaptureDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const CaptureDuration&, const CaptureDuration&) = default;
};

/// Immutable, reference-counted bytes. Copies share the storage; `prefix` gives a view of the
/// first bytes of the same storage, so shortening never copies.
class CapturePayload {
 public:
  /// An empty payload (no storage).
  CapturePayload() = default;

  /// A payload holding a copy of `bytes`; empty bytes allocate nothing.
  static CapturePayload copy_of(std::span<const std::uint8_t> bytes);

  /// The bytes of this view.
  std::span<const std::uint8_t> bytes() const noexcept { return {storage_.get(), size_}; }
  /// Number of bytes in this view.
  std::size_t size() const noexcept { return size_; }
  /// True when the view holds no bytes.
  bool empty() const noexcept { return size_ == 0; }
  /// A view of the first `count` bytes (all of them when `count` is larger), sharing the storage.
  CapturePayload prefix(std::size_t count) const noexcept;

 private:
  CapturePayload(std::shared_ptr<const std::uint8_t[]> storage, std::size_t size) noexcept
      : storage_(std::move(storage)), size_(size) {}

  std::shared_ptr<const std::uint8_t[]> storage_;
  std::size_t size_ = 0;
};

/// Reserved structured block of a record: carried and copied, read by nothing in this program.
struct CaptureReservedBlock {
  std::string text;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::uint64_t first_word = 0;
  std::uint64_t second_word = 0;
  std::vector<std::uint8_t> bytes;
};

/// One captured chunk. Copying duplicates the texts and shares the payload storage.
struct CaptureRecord {
  /// Local socket address text ("unknown" when a UDP socket cannot tell); absent for exports.
  std::optional<std::string> source;
  /// "{source} <-> {peer}", the source alone for a UDP chunk without peer, the peer for exports.
  std::optional<std::string> conversation;
  /// Reserved fields, absent in every record this program builds.
  std::optional<CaptureReservedBlock> reserved_block;
  std::array<std::optional<std::string>, 3> reserved_texts;
  /// When the chunk was sent or received (wall clock).
  CaptureTimestamp timestamp;
  /// Reserved duration, absent in every record this program builds.
  std::optional<CaptureDuration> reserved_duration;
  /// The chunk's bytes.
  CapturePayload payload;
  /// Static label: "tcp", "udp" or "debug-raw".
  std::string_view protocol;
  /// Which way the bytes went.
  CaptureDirection direction = CaptureDirection::Outbound;
};

}  // namespace nuvex::capture
