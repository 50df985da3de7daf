/*
 * Turns endpoint query parameters into TCP, UDP and serial options, and checks TCP and UDP options
 * for invalid values. The param_ readers share one contract: an absent key gives an empty
 * optional, and a present key must parse or the reader fails with an invalid_request ManagerError
 * naming the key, the expected form and the raw value. The *_from_params builders start from
 * default options, read each known key in a fixed order, stop at the first failure and ignore keys
 * they do not read. Serial parsing reports a CoreError invalid_configuration instead.
 */
#include <nuvex/core/options.hpp>

#include <limits>

#include <nuvex/base/decimal.hpp>
#include <nuvex/core/duration.hpp>

#include "text.hpp"

namespace nuvex::core {
namespace {

// Kept as 64-bit values and passed as the upper bound to parse_decimal, so the narrowing casts
// that follow cannot lose bits.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The raw value of `key`, or none when the query does not hold it.
std::optional<std::string_view> find_param(const EndpointParams& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return std::string_view(it->second);
}

ManagerError unreadable(std::string_view key, std::string_view what, std::string_view value) {
  return ManagerError::invalid_request(
      fmt::format("parameter '{}' must be {}, got '{}'", key, what, value));
}

// A decimal unsigned 32-bit query value read for TCP or UDP.
Expected<std::optional<std::uint32_t>, ManagerError> param_u32(const EndpointParams& params,
                                                               std::string_view key) {
  const auto raw = find_param(params, key);
  if (!raw) return std::optional<std::uint32_t>{};
  const auto value = base::parse_decimal(*raw, u32_max);
  if (!value) return unexpected(unreadable(key, "an integer", *raw));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

CoreError bad_serial_parameter(std::string_view key, std::string_view value) {
  return CoreError::invalid_configuration(
      fmt::format("invalid serial parameter '{}': {}", key, value));
}

}  // namespace

// Any 64-bit millisecond count is accepted and clamped by saturating_milliseconds to the largest
// representable duration instead of overflowing.
Expected<std::optional<OptionDuration>, ManagerError> param_ms(const EndpointParams& params,
                                                               std::string_view key) {
  const auto raw = find_param(params, key);
  if (!raw) return std::optional<OptionDuration>{};
  const auto ms = base::parse_decimal(*raw, u64_max);
  if (!ms) return unexpected(unreadable(key, "ms integer", *raw));
  return std::optional<OptionDuration>(saturating_milliseconds(*ms));
}

Expected<std::optional<bool>, ManagerError> param_bool(const EndpointParams& params,
                                                       std::string_view key) {
  const auto raw = find_param(params, key);
  if (!raw) return std::optional<bool>{};
  // Matching is case-insensitive, so "TRUE", "Yes" and "1" all give true. Anything else, including
  // an empty value, is an error.
  const std::string lower = detail::to_lower_unicode(*raw);
  if (lower == "1" || lower == "yes" || lower == "true") return std::optional<bool>(true);
  if (lower == "0" || lower == "no" || lower == "false") return std::optional<bool>(false);
  return unexpected(unreadable(key, "true/false", *raw));
}

Expected<std::optional<std::size_t>, ManagerError> param_byte_size(const EndpointParams& params,
                                                                   std::string_view key) {
  const auto raw = find_param(params, key);
  if (!raw) return std::optional<std::size_t>{};
  const auto size = base::parse_decimal(*raw, std::numeric_limits<std::size_t>::max());
  if (!size) return unexpected(unreadable(key, "a byte-size integer", *raw));
  return std::optional<std::size_t>(static_cast<std::size_t>(*size));
}

Expected<TcpOptions, ManagerError> tcp_options_from_params(const EndpointParams& params) {
  TcpOptions options;

  auto connect_timeout = param_ms(params, "connect_timeout");
  if (!connect_timeout) return unexpected(std::move(connect_timeout).error());
  // connect_timeout replaces the default only when given. The read and write timeouts below are
  // assigned the optional itself, so an absent key sets them to none.
  if (const auto& set = *connect_timeout) options.connect_timeout = *set;

  auto read_timeout = param_ms(params, "read_timeout");
  if (!read_timeout) return unexpected(std::move(read_timeout).error());
  options.read_timeout = *read_timeout;

  auto write_timeout = param_ms(params, "write_timeout");
  if (!write_timeout) return unexpected(std::move(write_timeout).error());
  options.write_timeout = *write_timeout;

  auto nodelay = param_bool(params, "nodelay");
  if (!nodelay) return unexpected(std::move(nodelay).error());
  // nodelay is on when the key is absent.
  options.nodelay = nodelay->value_or(true);

  auto keepalive = param_bool(params, "keepalive");
  if (!keepalive) return unexpected(std::move(keepalive).error());
  // keepalive=false clears the keepalive interval, while true or an absent key keeps the default
  // interval.
  if (!keepalive->value_or(true)) options.keepalive_interval.reset();

  auto send_buffer = param_byte_size(params, "send_buffer");
  if (!send_buffer) return unexpected(std::move(send_buffer).error());
  options.send_buffer = *send_buffer;

  auto recv_buffer = param_byte_size(params, "recv_buffer");
  if (!recv_buffer) return unexpected(std::move(recv_buffer).error());
  options.recv_buffer = *recv_buffer;

  // Read as a 32-bit integer; 0 parses here but validate_tcp_options rejects it.
  auto max_connections = param_u32(params, "max_connections");
  if (!max_connections) return unexpected(std::move(max_connections).error());
  options.max_connections = *max_connections;

  return options;
}

// Runs on built options and rejects a zero connect timeout, a buffer size or connection limit set
// to zero, and out-of-order reconnect delays. Unset optional sizes compare unequal to zero, so
// they pass.
Expected<void, CoreError> validate_tcp_options(const TcpOptions& options) {
  const auto fail = [](const char* text) {
    return Expected<void, CoreError>(unexpected(CoreError::invalid_configuration(text)));
  };
  if (options.connect_timeout == OptionDuration::zero()) {
    return fail("TCP connect timeout must be non-zero");
  }
  if (options.send_buffer == std::size_t{0} || options.recv_buffer == std::size_t{0}) {
    return fail("TCP socket buffer sizes must be non-zero");
  }
  if (options.max_connections == std::uint32_t{0}) {
    return fail("TCP maximum connections must be non-zero");
  }
  const ReconnectPolicy& policy = options.reconnect;
  // Retrying needs a positive minimum delay; with max_retries 0 a zero minimum is allowed. A
  // min_delay above max_delay fails, as 500 ms against 100 ms would.
  if (policy.max_retries != 0 && policy.min_delay == OptionDuration::zero()) {
    return fail("reconnect minimum delay must be non-zero");
  }
  if (policy.min_delay > policy.max_delay) {
    return fail("reconnect minimum delay exceeds maximum delay");
  }
  return {};
}

Expected<UdpOptions, ManagerError> udp_options_from_params(const EndpointParams& params) {
  UdpOptions options;

  auto read_timeout = param_ms(params, "read_timeout");
  if (!read_timeout) return unexpected(std::move(read_timeout).error());
  options.read_timeout = *read_timeout;

  auto broadcast = param_bool(params, "broadcast");
  if (!broadcast) return unexpected(std::move(broadcast).error());
  // Broadcast is off unless asked for, and multicast loopback is on unless turned off.
  // multicast_ttl stays unset when absent, and any 32-bit value is accepted here.
  options.broadcast = broadcast->value_or(false);

  auto multicast_ttl = param_u32(params, "multicast_ttl");
  if (!multicast_ttl) return unexpected(std::move(multicast_ttl).error());
  options.multicast_ttl = *multicast_ttl;

  auto multicast_loopback = param_bool(params, "multicast_loopback");
  if (!multicast_loopback) return unexpected(std::move(multicast_loopback).error());
  options.multicast_loopback = multicast_loopback->value_or(true);

  return options;
}

// Only buffer sizes are checked; as for TCP, unset sizes pass.
Expected<void, CoreError> validate_udp_options(const UdpOptions& options) {
  if (options.send_buffer == std::size_t{0} || options.recv_buffer == std::size_t{0}) {
    return unexpected(CoreError::invalid_configuration("UDP socket buffer sizes must be non-zero"));
  }
  return {};
}

// Each serial key present overrides one default field. A bad value returns invalid_configuration
// naming the key and its raw value.
Expected<SerialSettings, CoreError> serial_settings_from_params(const EndpointParams& params) {
  SerialSettings settings;

  if (const auto raw = find_param(params, "baud")) {
    const auto baud = base::parse_decimal(*raw, u32_max);
    if (!baud) return unexpected(bad_serial_parameter("baud", *raw));
    settings.baud = static_cast<std::uint32_t>(*baud);
  }

  if (const auto raw = find_param(params, "data_bits")) {
    // data_bits must be a single digit from 5 to 8, cast by its numeric value, so "7" gives the
    // DataBits value 7.
    if (raw->size() != 1 || (*raw)[0] < '5' || (*raw)[0] > '8') {
      return unexpected(bad_serial_parameter("data_bits", *raw));
    }
    settings.data_bits = static_cast<DataBits>((*raw)[0] - '0');
  }

  // Matched exactly against "1" or "2", so "1.5" is rejected.
  if (const auto raw = find_param(params, "stop_bits")) {
    if (*raw == "1") {
      settings.stop_bits = StopBits::One;
    } else if (*raw == "2") {
      settings.stop_bits = StopBits::Two;
    } else {
      return unexpected(bad_serial_parameter("stop_bits", *raw));
    }
  }

  // parity and flow_control are case-insensitive. Flow control also accepts "rtscts" or
  // "hardware", and "xonxoff" or "software", as aliases.
  if (const auto raw = find_param(params, "parity")) {
    const std::string lower = detail::to_lower_unicode(*raw);
    if (lower == "none") {
      settings.parity = Parity::None;
    } else if (lower == "even") {
      settings.parity = Parity::Even;
    } else if (lower == "odd") {
      settings.parity = Parity::Odd;
    } else {
      return unexpected(bad_serial_parameter("parity", *raw));
    }
  }

  if (const auto raw = find_param(params, "flow_control")) {
    const std::string lower = detail::to_lower_unicode(*raw);
    if (lower == "none") {
      settings.flow_control = FlowControl::None;
    } else if (lower == "rtscts" || lower == "hardware") {
      settings.flow_control = FlowControl::Hardware;
    } else if (lower == "xonxoff" || lower == "software") {
      settings.flow_control = FlowControl::Software;
    } else {
      return unexpected(bad_serial_parameter("flow_control", *raw));
    }
  }

  // Reads milliseconds with the same saturation as param_ms, but a failure is reported as a serial
  // configuration error.
  if (const auto raw = find_param(params, "read_timeout")) {
    const auto ms = base::parse_decimal(*raw, u64_max);
    if (!ms) return unexpected(bad_serial_parameter("read_timeout", *raw));
    settings.read_timeout = saturating_milliseconds(*ms);
  }

  return settings;
}

}  // namespace nuvex::core
