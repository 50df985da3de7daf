/*
 * Supplies the timestamp and payload parts of a capture record. The timestamp is the wall-clock
 * time split into whole seconds and nanoseconds. Payload bytes live in a shared array, so copies
 * and prefixes of a payload reuse one allocation.
 */
#include <nuvex/capture/record.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace nuvex::capture {

CaptureTimestamp CaptureTimestamp::now() noexcept {
  namespace chr = std::chrono;
  const auto since_epoch =
      chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch());
  // Floor division keeps the nanoseconds in 0..999,999,999 for times before the epoch too.
  const auto secs = chr::floor<chr::seconds>(since_epoch);
  return {secs.count(), static_cast<std::uint32_t>((since_epoch - secs).count())};
}

CapturePayload CapturePayload::copy_of(std::span<const std::uint8_t> bytes) {
  // Empty input allocates nothing and yields the default, empty payload.
  if (bytes.empty()) {
    return {};
  }
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  return {std::move(storage), bytes.size()};
}

CapturePayload CapturePayload::prefix(std::size_t count) const noexcept {
  // Shares storage_ rather than copying; a count past the size is clamped, so prefix(10) of a
  // 4-byte payload stays 4 bytes.
  return {storage_, std::min(count, size_)};
}

}  // namespace nuvex::capture
