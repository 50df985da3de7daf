#pragma once
// CoreError: the one error type of endpoint parsing, option reading and the three transports.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <nuvex/core/io_error.hpp>

namespace nuvex::core {

/// The variants of CoreError; the order fixes the variant numbers.
// NOLINTNEXTLINE(performance-enum-size): the variant number is 32 bits in the error's layout
enum class CoreErrorKind : std::uint32_t {
  Io = 0,                     ///< "I/O error: {}"
  ConnectionTimeout = 1,      ///< "connection timeout after {}"
  ConnectionRefused = 2,      ///< "connection refused: {}"
  ConnectionClosed = 3,       ///< "connection closed: {}"
  ConnectionLost = 4,         ///< "connection lost: {}"
  Tls = 5,                    ///< "TLS error: {}"
  NotConnected = 6,           ///< "not connected: {}"
  MaxRetriesExhausted = 7,    ///< "max retries ({}) exhausted"
  InvalidEndpoint = 8,        ///< "invalid endpoint URI: {}"
  UnsupportedProtocol = 9,    ///< "unsupported protocol: {}"
  InvalidConfiguration = 10,  ///< "invalid configuration: {}"
  UnsupportedFeature = 11,    ///< "feature '{}' is not supported on platform '{}'"
  SerialOpen = 12,            ///< "serial port open failed: {}"
  SerialEnumeration = 13,     ///< "serial device enumeration failed: {}"
  SerialConfig = 14,          ///< "serial port configuration error: {}"
  SerialTimeout = 15,         ///< "serial port timeout: {}"
  CanOpen = 16,               ///< "CAN interface open failed: {}"
  InvalidCanId = 17,          ///< "invalid CAN identifier"
  InvalidCanDataLength = 18,  ///< "invalid CAN data length: max={}, got={}"
  SlcanProtocol = 19,         ///< "SLCAN protocol error: {}"
  Codec = 20,                 ///< "codec error: {}"
  InsufficientData = 21,      ///< "insufficient data at offset {}: needed {} bytes, remaining {}"
  ChecksumMismatch = 22,      ///< "frame checksum mismatch"
  FrameTooLong = 23,          ///< "frame too long: max={}, actual={}"
  ProtocolError = 24,         ///< "protocol error: {}"
  InvalidMessage = 25,        ///< "invalid message: {}"
  ServiceFault = 26,          ///< "service fault 0x{:08x}"
  OperationTimeout = 27,      ///< "operation timeout after {}"
  Cancelled = 28,             ///< "operation cancelled: {}"
  ChannelClosed = 29,         ///< "channel closed: {}"
  BufferOverflow = 30,        ///< "buffer overflow: capacity={}, required={}"
  Security = 31,              ///< "security error: {}"
  Other = 32,                 ///< the text alone
};

/// A tagged error value: the variant and its payload. Built with one factory per variant.
class CoreError {
 public:
  using Duration = std::chrono::nanoseconds;

  /// An operating-system I/O error, or a condition reported as one.
  static CoreError io(IoError error);
  /// A connection attempt that did not finish in time.
  static CoreError connection_timeout(Duration after);
  /// A connect that failed; the text tells why.
  static CoreError connection_refused(std::string text);
  /// The peer or the device ended the stream.
  static CoreError connection_closed(std::string text);
  /// A connection that broke.
  static CoreError connection_lost(std::string text);
  /// A TLS failure.
  static CoreError tls(std::string text);
  /// An operation that needs a connection that is not there.
  static CoreError not_connected(std::string text);
  /// All reconnect attempts failed.
  static CoreError max_retries_exhausted(std::uint32_t retries);
  /// An endpoint URI that cannot be used.
  static CoreError invalid_endpoint(std::string text);
  /// A scheme, or a protocol that an operation does not support.
  static CoreError unsupported_protocol(std::string text);
  /// Bad options or parameters.
  static CoreError invalid_configuration(std::string text);
  /// A feature this platform does not have (both texts are fixed names).
  static CoreError unsupported_feature(std::string_view feature, std::string_view platform);
  /// Opening a serial port failed.
  static CoreError serial_open(std::string text);
  /// Listing the serial devices failed.
  static CoreError serial_enumeration(std::string text);
  /// Configuring a serial port (line settings, modem lines) failed.
  static CoreError serial_config(std::string text);
  /// A serial read that saw no data in time (a routine signal for the receive task).
  static CoreError serial_timeout(std::string text);
  /// Opening a CAN interface failed.
  static CoreError can_open(std::string text);
  /// A CAN identifier out of range.
  static CoreError invalid_can_id();
  /// A CAN payload longer than allowed.
  static CoreError invalid_can_data_length(std::size_t max, std::size_t got);
  /// A malformed SLCAN exchange.
  static CoreError slcan_protocol(std::string text);
  /// An encoding or decoding failure.
  static CoreError codec(std::string text);
  /// A frame shorter than its decoder needs.
  static CoreError insufficient_data(std::size_t offset, std::size_t needed, std::size_t remaining);
  /// A frame whose checksum is wrong.
  static CoreError checksum_mismatch();
  /// A frame longer than allowed.
  static CoreError frame_too_long(std::size_t max, std::size_t actual);
  /// A peer that broke its protocol.
  static CoreError protocol_error(std::string text);
  /// A message that cannot be understood.
  static CoreError invalid_message(std::string text);
  /// A fault code reported by a remote service.
  static CoreError service_fault(std::uint32_t code);
  /// A read or write that did not finish within its time-out (a routine signal for reads).
  static CoreError operation_timeout(Duration after);
  /// An operation that was cancelled.
  static CoreError cancelled(std::string text);
  /// A channel that is already closed.
  static CoreError channel_closed(std::string text);
  /// A buffer too small for what it must hold.
  static CoreError buffer_overflow(std::size_t capacity, std::size_t required);
  /// A security failure.
  static CoreError security(std::string text);
  /// Any other failure; displayed as the text alone.
  static CoreError other(std::string text);

  /// The variant.
  CoreErrorKind kind() const noexcept { return kind_; }
  /// The text payload of the text variants (the feature name for UnsupportedFeature); else empty.
  const std::string& text() const noexcept { return text_; }
  /// The platform name of UnsupportedFeature; else empty.
  const std::string& platform() const noexcept { return platform_; }
  /// The I/O error of Io; for any other variant an empty custom error.
  const IoError& io_error() const noexcept { return io_; }
  /// The duration of ConnectionTimeout and OperationTimeout; else zero.
  Duration duration() const noexcept { return duration_; }
  /// The numeric payload in template order: MaxRetriesExhausted and ServiceFault use [0],
  /// the two-size variants [0] and [1], InsufficientData all three; unused entries are 0.
  const std::array<std::uint64_t, 3>& numbers() const noexcept { return numbers_; }

  /// The display text.
  std::string to_string() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  explicit CoreError(CoreErrorKind kind) : kind_(kind) {}
  static CoreError with_text(CoreErrorKind kind, std::string text);

  CoreErrorKind kind_;
  std::string text_;
  std::string platform_;
  IoError io_ = IoError::custom("");
  Duration duration_{0};
  std::array<std::uint64_t, 3> numbers_{};
};

/// Writes the display text of a CoreError into `out`.
void format_core_error(const CoreError& error, fmt::memory_buffer& out);

}  // namespace nuvex::core

/// Formats a CoreError by its display text.
template <>
struct fmt::formatter<nuvex::core::CoreError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const nuvex::core::CoreError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
