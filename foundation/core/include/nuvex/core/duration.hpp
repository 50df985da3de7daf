#pragma once
// The one compact form in which durations appear inside messages: 10s, 100ms, 1.5s, 250µs, 0ns.

#include <chrono>
#include <cstdint>
#include <string>

namespace nuvex::core {

/// The longest duration the program keeps. Durations read from text saturate here, so that
/// `steady_clock::now() + d` (and the system clock's) can never overflow.
inline constexpr std::chrono::nanoseconds max_duration{std::chrono::nanoseconds::max() / 2};

/// `ms` milliseconds, saturated at `max_duration` instead of overflowing.
std::chrono::nanoseconds saturating_milliseconds(std::uint64_t ms) noexcept;

/// Writes a duration in the largest fitting unit among s, ms, µs (U+00B5) and ns, with a
/// decimal fraction only when needed and no trailing zeros (1.5s, 1.000001ms, 0ns).
/// A negative duration is written with a leading "-".
std::string format_duration(std::chrono::nanoseconds d);

/// The same form for a seconds-and-nanoseconds duration (whole seconds in `nanos` carry over).
std::string format_duration(std::uint64_t seconds, std::uint32_t nanos);

}  // namespace nuvex::core
