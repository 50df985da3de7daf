#include <nuvex/core/duration.hpp>

#include <fmt/format.h>

namespace nuvex::core {
namespace {

// Writes `whole` and the fraction `frac / scale` (frac < scale, scale a power of ten) with the
// trailing zeros of the fraction removed.
void write_decimal(std::string& out, std::uint64_t whole, std::uint32_t frac, std::uint32_t scale) {
  out += fmt::format("{}", whole);
  if (frac == 0) return;
  std::string digits;
  for (std::uint32_t place = scale / 10; place > 0; place /= 10) {
    digits.push_back(static_cast<char>('0' + (frac / place) % 10));
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

}  // namespace

std::chrono::nanoseconds saturating_milliseconds(std::uint64_t ms) noexcept {
  constexpr auto max_ms = static_cast<std::uint64_t>(max_duration.count() / 1'000'000);
  if (ms >= max_ms) return max_duration;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::string format_duration(std::uint64_t seconds, std::uint32_t nanos) {
  if (nanos >= 1'000'000'000) {  // carry whole seconds, saturating
    const std::uint64_t carry = nanos / 1'000'000'000;
    seconds = seconds > UINT64_MAX - carry ? UINT64_MAX : seconds + carry;
    nanos %= 1'000'000'000;
  }
  std::string out;
  if (seconds > 0) {
    write_decimal(out, seconds, nanos, 1'000'000'000);
    out += "s";
  } else if (nanos >= 1'000'000) {
    write_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 1'000'000);
    out += "ms";
  } else if (nanos >= 1'000) {
    write_decimal(out, nanos / 1'000, nanos % 1'000, 1'000);
    out += "\u00B5s";
  } else {
    write_decimal(out, nanos, 0, 1);
    out += "ns";
  }
  return out;
}

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  // The magnitude as unsigned, so that the most negative value does not overflow.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  const std::string text = format_duration(magnitude / 1'000'000'000,
                                           static_cast<std::uint32_t>(magnitude % 1'000'000'000));
  return count < 0 ? "-" + text : text;
}

}  // namespace nuvex::core
