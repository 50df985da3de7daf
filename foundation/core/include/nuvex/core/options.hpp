#pragma once
// Channel options, read from the query of the endpoint URI when a channel opens.
// Unreadable TCP/UDP values fail with ManagerError InvalidRequest; TCP validation and every
// bad serial parameter fail with CoreError InvalidConfiguration.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nuvex/base/expected.hpp>
#include <nuvex/core/core_error.hpp>
#include <nuvex/core/endpoint.hpp>
#include <nuvex/core/manager_error.hpp>

namespace nuvex::core {

/// A duration as the options keep it.
using OptionDuration = std::chrono::nanoseconds;

/// Reconnect policy; fixed values, no query key sets them.
struct ReconnectPolicy {
  OptionDuration min_delay = std::chrono::milliseconds(100);  ///< first retry delay
  OptionDuration max_delay = std::chrono::seconds(30);        ///< longest retry delay
  std::uint32_t max_retries = 10;                             ///< attempts before giving up
  bool enabled = true;                                        ///< reconnecting is on

  friend bool operator==(const ReconnectPolicy&, const ReconnectPolicy&) = default;
};

/// Options of TCP client and TCP server channels.
struct TcpOptions {
  OptionDuration connect_timeout = std::chrono::seconds(10);  ///< "connect_timeout" (ms)
  std::optional<OptionDuration> read_timeout;                 ///< "read_timeout" (ms)
  std::optional<OptionDuration> write_timeout;                ///< "write_timeout" (ms)
  bool nodelay = true;                                        ///< "nodelay"
  std::optional<OptionDuration> keepalive_time;               ///< never set by a key
  /// 60 s unless "keepalive" reads false.
  std::optional<OptionDuration> keepalive_interval = std::chrono::seconds(60);
  std::optional<std::uint32_t> keepalive_retries;  ///< never set by a key
  std::optional<std::size_t> send_buffer;          ///< "send_buffer" (bytes)
  std::optional<std::size_t> recv_buffer;          ///< "recv_buffer" (bytes)
  std::optional<std::uint32_t> max_connections;    ///< "max_connections" (server only)
  ReconnectPolicy reconnect;                       ///< fixed

  friend bool operator==(const TcpOptions&, const TcpOptions&) = default;
};

/// Options of UDP channels. The query key "peer" is not an option: see udp_peer_key.
struct UdpOptions {
  std::optional<OptionDuration> read_timeout;  ///< "read_timeout" (ms)
  bool broadcast = false;                      ///< "broadcast"
  std::optional<std::uint32_t> multicast_ttl;  ///< "multicast_ttl", any 32-bit value
  bool multicast_loopback = true;              ///< "multicast_loopback"
  std::optional<std::size_t> send_buffer;      ///< never set by a key
  std::optional<std::size_t> recv_buffer;      ///< never set by a key

  friend bool operator==(const UdpOptions&, const UdpOptions&) = default;
};

/// The UDP query key naming the channel's default peer (resolved by the UDP transport).
inline constexpr std::string_view udp_peer_key = "peer";

/// Serial data bits.
enum class DataBits : std::uint8_t { Five = 5, Six = 6, Seven = 7, Eight = 8 };
/// Serial stop bits.
enum class StopBits : std::uint8_t { One = 1, Two = 2 };
/// Serial parity.
enum class Parity : std::uint8_t { None, Even, Odd };
/// Serial flow control.
enum class FlowControl : std::uint8_t { None, Hardware, Software };

/// Line settings of serial channels.
struct SerialSettings {
  std::uint32_t baud = 9600;                              ///< "baud"; 0 is accepted
  DataBits data_bits = DataBits::Eight;                   ///< "data_bits"
  StopBits stop_bits = StopBits::One;                     ///< "stop_bits"
  Parity parity = Parity::None;                           ///< "parity"
  FlowControl flow_control = FlowControl::None;           ///< "flow_control"
  OptionDuration read_timeout = std::chrono::seconds(1);  ///< "read_timeout" (ms); 0 accepted
  std::optional<bool> rts_toggle;                         ///< never set by a key
  std::optional<OptionDuration> rts_delay;                ///< never set by a key
  ReconnectPolicy reconnect;                              ///< fixed

  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

/// Reads `key` as whole milliseconds (saturated at max_duration); none when absent.
Expected<std::optional<OptionDuration>, ManagerError> param_ms(const EndpointParams& params,
                                                               std::string_view key);

/// Reads `key` as 1/yes/true or 0/no/false in any case; none when absent.
Expected<std::optional<bool>, ManagerError> param_bool(const EndpointParams& params,
                                                       std::string_view key);

/// Reads `key` as a byte count; none when absent.
Expected<std::optional<std::size_t>, ManagerError> param_byte_size(const EndpointParams& params,
                                                                   std::string_view key);

/// Builds TcpOptions from the query; the first unreadable value fails.
Expected<TcpOptions, ManagerError> tcp_options_from_params(const EndpointParams& params);

/// Checks TcpOptions; the first rule broken fails with InvalidConfiguration.
Expected<void, CoreError> validate_tcp_options(const TcpOptions& options);

/// Builds UdpOptions from the query; the first unreadable value fails.
Expected<UdpOptions, ManagerError> udp_options_from_params(const EndpointParams& params);

/// Checks UdpOptions (buffer sizes); fails with InvalidConfiguration.
Expected<void, CoreError> validate_udp_options(const UdpOptions& options);

/// Builds SerialSettings from the query; the first bad parameter fails with
/// InvalidConfiguration "invalid serial parameter '{key}': {raw value}".
Expected<SerialSettings, CoreError> serial_settings_from_params(const EndpointParams& params);

}  // namespace nuvex::core
