/*
 * Builds CoreError values and renders them as text. Each factory sets the kind plus the one
 * payload that kind's message needs: text_, io_, duration_, platform_, or up to three numbers in
 * numbers_. format_core_error reads that same field back for each kind, so a factory and its
 * switch case must agree on where a value lives. to_string gathers that output into a string.
 */
#include <nuvex/core/core_error.hpp>

#include <nuvex/core/duration.hpp>

#include "text.hpp"

namespace nuvex::core {

using detail::put;
using K = CoreErrorKind;

// Shared by every factory whose message has a single text detail. The kind alone picks the prefix
// that format_core_error puts before the text.
CoreError CoreError::with_text(CoreErrorKind kind, std::string text) {
  CoreError e(kind);
  e.text_ = std::move(text);
  return e;
}

CoreError CoreError::io(IoError error) {
  CoreError e(K::Io);
  e.io_ = std::move(error);
  return e;
}

// The duration is rendered later by format_duration, which picks the unit then, so 1500 ms prints
// as "connection timeout after 1.5s".
CoreError CoreError::connection_timeout(Duration after) {
  CoreError e(K::ConnectionTimeout);
  e.duration_ = after;
  return e;
}

CoreError CoreError::connection_refused(std::string text) {
  return with_text(K::ConnectionRefused, std::move(text));
}
CoreError CoreError::connection_closed(std::string text) {
  return with_text(K::ConnectionClosed, std::move(text));
}
CoreError CoreError::connection_lost(std::string text) {
  return with_text(K::ConnectionLost, std::move(text));
}
CoreError CoreError::tls(std::string text) { return with_text(K::Tls, std::move(text)); }
CoreError CoreError::not_connected(std::string text) {
  return with_text(K::NotConnected, std::move(text));
}

// Only slot 0 is set, and the message prints only that slot.
CoreError CoreError::max_retries_exhausted(std::uint32_t retries) {
  CoreError e(K::MaxRetriesExhausted);
  e.numbers_[0] = retries;
  return e;
}

CoreError CoreError::invalid_endpoint(std::string text) {
  return with_text(K::InvalidEndpoint, std::move(text));
}
CoreError CoreError::unsupported_protocol(std::string text) {
  return with_text(K::UnsupportedProtocol, std::move(text));
}
CoreError CoreError::invalid_configuration(std::string text) {
  return with_text(K::InvalidConfiguration, std::move(text));
}

// The feature goes in text_ and the platform in platform_, giving "feature 'x' is not supported on
// platform 'y'".
CoreError CoreError::unsupported_feature(std::string_view feature, std::string_view platform) {
  CoreError e(K::UnsupportedFeature);
  e.text_ = std::string(feature);
  e.platform_ = std::string(platform);
  return e;
}

CoreError CoreError::serial_open(std::string text) {
  return with_text(K::SerialOpen, std::move(text));
}
CoreError CoreError::serial_enumeration(std::string text) {
  return with_text(K::SerialEnumeration, std::move(text));
}
CoreError CoreError::serial_config(std::string text) {
  return with_text(K::SerialConfig, std::move(text));
}
CoreError CoreError::serial_timeout(std::string text) {
  return with_text(K::SerialTimeout, std::move(text));
}
CoreError CoreError::can_open(std::string text) { return with_text(K::CanOpen, std::move(text)); }
CoreError CoreError::invalid_can_id() { return CoreError(K::InvalidCanId); }

// Slot layout is {max, got, unused}; the message prints the first two as "max=..., got=...".
CoreError CoreError::invalid_can_data_length(std::size_t max, std::size_t got) {
  CoreError e(K::InvalidCanDataLength);
  e.numbers_ = {max, got, 0};
  return e;
}

CoreError CoreError::slcan_protocol(std::string text) {
  return with_text(K::SlcanProtocol, std::move(text));
}
CoreError CoreError::codec(std::string text) { return with_text(K::Codec, std::move(text)); }

// Slot layout is {offset, needed, remaining}, and all three are printed. For example, {4, 8, 2}
// reads "insufficient data at offset 4: needed 8 bytes, remaining 2".
CoreError CoreError::insufficient_data(std::size_t offset, std::size_t needed,
                                       std::size_t remaining) {
  CoreError e(K::InsufficientData);
  e.numbers_ = {offset, needed, remaining};
  return e;
}

CoreError CoreError::checksum_mismatch() { return CoreError(K::ChecksumMismatch); }

CoreError CoreError::frame_too_long(std::size_t max, std::size_t actual) {
  CoreError e(K::FrameTooLong);
  e.numbers_ = {max, actual, 0};
  return e;
}

CoreError CoreError::protocol_error(std::string text) {
  return with_text(K::ProtocolError, std::move(text));
}
CoreError CoreError::invalid_message(std::string text) {
  return with_text(K::InvalidMessage, std::move(text));
}

// The code prints as eight zero-padded hex digits after 0x, so 31 gives "service fault
// 0x0000001f".
CoreError CoreError::service_fault(std::uint32_t code) {
  CoreError e(K::ServiceFault);
  e.numbers_[0] = code;
  return e;
}

CoreError CoreError::operation_timeout(Duration after) {
  CoreError e(K::OperationTimeout);
  e.duration_ = after;
  return e;
}

CoreError CoreError::cancelled(std::string text) {
  return with_text(K::Cancelled, std::move(text));
}
CoreError CoreError::channel_closed(std::string text) {
  return with_text(K::ChannelClosed, std::move(text));
}

// Slot layout is {capacity, required, unused}.
CoreError CoreError::buffer_overflow(std::size_t capacity, std::size_t required) {
  CoreError e(K::BufferOverflow);
  e.numbers_ = {capacity, required, 0};
  return e;
}

CoreError CoreError::security(std::string text) { return with_text(K::Security, std::move(text)); }
CoreError CoreError::other(std::string text) { return with_text(K::Other, std::move(text)); }

// Writes the message for the error's kind into out; format_manager_error calls it for Transport
// errors, so both types produce the same text. Each case returns straight after its single put,
// and a kind value outside the enum writes nothing.
void format_core_error(const CoreError& error, fmt::memory_buffer& out) {
  const std::string& text = error.text();
  const auto& n = error.numbers();
  switch (error.kind()) {
    // Takes its text from IoError::to_string, so custom I/O errors show their message and OS codes
    // show the system text.
    case K::Io: return put(out, "I/O error: {}", error.io_error().to_string());
    case K::ConnectionTimeout:
      return put(out, "connection timeout after {}", format_duration(error.duration()));
    case K::ConnectionRefused: return put(out, "connection refused: {}", text);
    case K::ConnectionClosed: return put(out, "connection closed: {}", text);
    case K::ConnectionLost: return put(out, "connection lost: {}", text);
    case K::Tls: return put(out, "TLS error: {}", text);
    case K::NotConnected: return put(out, "not connected: {}", text);
    case K::MaxRetriesExhausted: return put(out, "max retries ({}) exhausted", n[0]);
    case K::InvalidEndpoint: return put(out, "invalid endpoint URI: {}", text);
    case K::UnsupportedProtocol: return put(out, "unsupported protocol: {}", text);
    case K::InvalidConfiguration: return put(out, "invalid configuration: {}", text);
    case K::UnsupportedFeature:
      return put(out, "feature '{}' is not supported on platform '{}'", text, error.platform());
    case K::SerialOpen: return put(out, "serial port open failed: {}", text);
    case K::SerialEnumeration: return put(out, "serial device enumeration failed: {}", text);
    case K::SerialConfig: return put(out, "serial port configuration error: {}", text);
    case K::SerialTimeout: return put(out, "serial port timeout: {}", text);
    case K::CanOpen: return put(out, "CAN interface open failed: {}", text);
    case K::InvalidCanId: return put(out, "invalid CAN identifier");
    case K::InvalidCanDataLength:
      return put(out, "invalid CAN data length: max={}, got={}", n[0], n[1]);
    case K::SlcanProtocol: return put(out, "SLCAN protocol error: {}", text);
    case K::Codec: return put(out, "codec error: {}", text);
    case K::InsufficientData:
      return put(out, "insufficient data at offset {}: needed {} bytes, remaining {}", n[0], n[1],
                 n[2]);
    case K::ChecksumMismatch: return put(out, "frame checksum mismatch");
    case K::FrameTooLong: return put(out, "frame too long: max={}, actual={}", n[0], n[1]);
    case K::ProtocolError: return put(out, "protocol error: {}", text);
    case K::InvalidMessage: return put(out, "invalid message: {}", text);
    case K::ServiceFault: return put(out, "service fault {:#010x}", n[0]);
    case K::OperationTimeout:
      return put(out, "operation timeout after {}", format_duration(error.duration()));
    case K::Cancelled: return put(out, "operation cancelled: {}", text);
    case K::ChannelClosed: return put(out, "channel closed: {}", text);
    case K::BufferOverflow:
      return put(out, "buffer overflow: capacity={}, required={}", n[0], n[1]);
    case K::Security: return put(out, "security error: {}", text);
    // Other carries a bare message, printed with no prefix.
    case K::Other: return put(out, "{}", text);
  }
}

// Formats into a memory buffer, then copies the result out as a std::string.
std::string CoreError::to_string() const {
  fmt::memory_buffer out;
  format_core_error(*this, out);
  return fmt::to_string(out);
}

}  // namespace nuvex::core
