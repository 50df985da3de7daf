/*
 * Tests the display texts and payload accessors of IoError, CoreError and ManagerError. OS errors
 * show the system message followed by "(os error N)". Custom messages show alone, while still able
 * to carry an OS code. The CoreError and ManagerError tables list their variants in enum order, so
 * a row's index must equal its kind's value. Both to_string and fmt formatting must give the same
 * text. The accessor tests read the typed payloads back out of each variant.
 */
#include <nuvex/core/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

namespace nuvex::core {
namespace {

using namespace std::chrono_literals;

TEST(IoErrorText, OsErrorsUseTheSystemTextAndCustomOnesTheirMessage) {
  // from_errno keeps the code and renders the system's message for it followed by the number.
  const IoError os = IoError::from_errno(EADDRINUSE);
  EXPECT_EQ(os.to_string(), "Address already in use (os error 98)");
  EXPECT_EQ(os.os_code(), EADDRINUSE);

  const IoError custom = IoError::custom("write zero");
  EXPECT_EQ(custom.to_string(), "write zero");
  EXPECT_EQ(custom.os_code(), std::nullopt);

  // A carried-over OS error keeps its code for callers but shows only the new message.
  const IoError carried = IoError::custom(EADDRINUSE, "failed to bind TCP listener x: y");
  EXPECT_EQ(carried.to_string(), "failed to bind TCP listener x: y");
  EXPECT_EQ(carried.os_code(), EADDRINUSE);
  EXPECT_EQ(fmt::format("{}", carried), carried.to_string());
}

TEST(IoErrorText, ErrorCodesOfTheSystemBecomeOsErrors) {
  // A generic-category errc value becomes an OS error with the matching errno.
  const IoError refused =
      IoError::from_error_code(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(refused.os_code(), ECONNREFUSED);
  EXPECT_EQ(refused.to_string(), "Connection refused (os error 111)");
  // A system-category error_code is treated the same way.
  EXPECT_EQ(IoError::from_error_code(std::error_code(EPIPE, std::system_category())).to_string(),
            "Broken pipe (os error 32)");
  // Another category (as a name lookup's) keeps its own message and has no OS code.
  const std::error_code other = std::make_error_code(std::future_errc::broken_promise);
  // Outside the generic and system categories, the error_code's own message is used and os_code
  // stays empty.
  const IoError foreign = IoError::from_error_code(other);
  EXPECT_EQ(foreign.os_code(), std::nullopt);
  EXPECT_EQ(foreign.to_string(), other.message());
}

// One CoreError variant with its expected kind and exact display text.
struct CoreCase {
  CoreError error;
  CoreErrorKind kind;
  std::string text;
};

// Every variant in variant order, with its exact display text.
std::vector<CoreCase> core_cases() {
  using K = CoreErrorKind;
  // Durations print through the duration formatter, so 0s shows as "0ns". service_fault prints
  // eight lower-case, zero-padded hex digits: 42 becomes 0x0000002a. SIZE_MAX prints in full
  // decimal. other adds no prefix. An empty unsupported_protocol text keeps the space after the
  // colon.
  return {
      {CoreError::io(IoError::from_errno(ENOENT)), K::Io,
       "I/O error: No such file or directory (os error 2)"},
      {CoreError::connection_timeout(10s), K::ConnectionTimeout, "connection timeout after 10s"},
      {CoreError::connection_refused("a"), K::ConnectionRefused, "connection refused: a"},
      {CoreError::connection_closed("peer 127.0.0.1:9 closed connection"), K::ConnectionClosed,
       "connection closed: peer 127.0.0.1:9 closed connection"},
      {CoreError::connection_lost("b"), K::ConnectionLost, "connection lost: b"},
      {CoreError::tls("c"), K::Tls, "TLS error: c"},
      {CoreError::not_connected("d"), K::NotConnected, "not connected: d"},
      {CoreError::max_retries_exhausted(10), K::MaxRetriesExhausted, "max retries (10) exhausted"},
      {CoreError::invalid_endpoint("e"), K::InvalidEndpoint, "invalid endpoint URI: e"},
      {CoreError::unsupported_protocol(""), K::UnsupportedProtocol, "unsupported protocol: "},
      {CoreError::invalid_configuration("f"), K::InvalidConfiguration, "invalid configuration: f"},
      {CoreError::unsupported_feature("rts", "linux"), K::UnsupportedFeature,
       "feature 'rts' is not supported on platform 'linux'"},
      {CoreError::serial_open("g"), K::SerialOpen, "serial port open failed: g"},
      {CoreError::serial_enumeration("h"), K::SerialEnumeration,
       "serial device enumeration failed: h"},
      {CoreError::serial_config("i"), K::SerialConfig, "serial port configuration error: i"},
      {CoreError::serial_timeout("read timeout after 100ms on /dev/x"), K::SerialTimeout,
       "serial port timeout: read timeout after 100ms on /dev/x"},
      {CoreError::can_open("j"), K::CanOpen, "CAN interface open failed: j"},
      {CoreError::invalid_can_id(), K::InvalidCanId, "invalid CAN identifier"},
      {CoreError::invalid_can_data_length(8, 12), K::InvalidCanDataLength,
       "invalid CAN data length: max=8, got=12"},
      {CoreError::slcan_protocol("k"), K::SlcanProtocol, "SLCAN protocol error: k"},
      {CoreError::codec("l"), K::Codec, "codec error: l"},
      {CoreError::insufficient_data(3, 4, 1), K::InsufficientData,
       "insufficient data at offset 3: needed 4 bytes, remaining 1"},
      {CoreError::checksum_mismatch(), K::ChecksumMismatch, "frame checksum mismatch"},
      {CoreError::frame_too_long(SIZE_MAX, 7), K::FrameTooLong,
       "frame too long: max=18446744073709551615, actual=7"},
      {CoreError::protocol_error("m"), K::ProtocolError, "protocol error: m"},
      {CoreError::invalid_message("n"), K::InvalidMessage, "invalid message: n"},
      {CoreError::service_fault(42), K::ServiceFault, "service fault 0x0000002a"},
      {CoreError::operation_timeout(0s), K::OperationTimeout, "operation timeout after 0ns"},
      {CoreError::cancelled("o"), K::Cancelled, "operation cancelled: o"},
      {CoreError::channel_closed("p"), K::ChannelClosed, "channel closed: p"},
      {CoreError::buffer_overflow(16, 17), K::BufferOverflow,
       "buffer overflow: capacity=16, required=17"},
      {CoreError::security("q"), K::Security, "security error: q"},
      {CoreError::other("x"), K::Other, "x"},
  };
}

TEST(CoreErrorText, EveryVariantInOrderWithItsTemplate) {
  const auto cases = core_cases();
  // The count is pinned, so adding a CoreError variant fails here until a row is added for it.
  ASSERT_EQ(cases.size(), 33u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CoreCase& c = cases[i];
    // Row order must match the enum order.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << c.text;
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt formatter must render the same text as to_string.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(CoreErrorText, PayloadsFillTheTemplate) {
  // An io error nests the IoError's own text after "I/O error: ".
  EXPECT_EQ(CoreError::io(IoError::custom("flush on close: broken")).to_string(),
            "I/O error: flush on close: broken");
  EXPECT_EQ(CoreError::operation_timeout(1500ms).to_string(), "operation timeout after 1.5s");
  EXPECT_EQ(CoreError::connection_timeout(250us).to_string(),
            "connection timeout after 250\u00B5s");
  EXPECT_EQ(CoreError::service_fault(0).to_string(), "service fault 0x00000000");
  // 0xDEADBEEF fills all eight digits and prints in lower case.
  EXPECT_EQ(CoreError::service_fault(0xDEADBEEF).to_string(), "service fault 0xdeadbeef");
  // The retry count prints as an unsigned decimal up to UINT32_MAX.
  EXPECT_EQ(CoreError::max_retries_exhausted(UINT32_MAX).to_string(),
            "max retries (4294967295) exhausted");
  // A brace in a payload is text, never a format directive.
  EXPECT_EQ(CoreError::other("{} {0}").to_string(), "{} {0}");
}

TEST(CoreErrorPayload, CallersCanRecogniseTheVariantAndReadItsPayload) {
  const CoreError timeout = CoreError::operation_timeout(100ms);
  EXPECT_EQ(timeout.kind(), CoreErrorKind::OperationTimeout);
  // duration() returns the timeout payload unchanged.
  EXPECT_EQ(timeout.duration(), 100ms);

  const CoreError io = CoreError::io(IoError::from_errno(EPIPE));
  EXPECT_EQ(io.io_error().os_code(), EPIPE);

  EXPECT_EQ(CoreError::serial_timeout("t").text(), "t");
  // numbers() returns the three counts in constructor order: offset, needed, remaining.
  EXPECT_EQ(CoreError::insufficient_data(1, 2, 3).numbers(),
            (std::array<std::uint64_t, 3>{1, 2, 3}));
  // Equality compares kind and payload, so equal text under different kinds is unequal.
  EXPECT_EQ(CoreError::connection_closed("a"), CoreError::connection_closed("a"));
  EXPECT_NE(CoreError::connection_closed("a"), CoreError::connection_lost("a"));
}

TEST(ManagerErrorText, EveryVariantInOrderWithItsTemplate) {
  using K = ManagerErrorKind;
  struct Case {
    ManagerError error;
    K kind;
    std::string text;
  };
  // A transport error shows the wrapped CoreError's text with no prefix of its own. IDs print as
  // full unsigned 64-bit decimals.
  const Case cases[] = {
      {ManagerError::transport(CoreError::invalid_endpoint("missing port in URL: h")), K::Transport,
       "invalid endpoint URI: missing port in URL: h"},
      {ManagerError::channel_not_open(7), K::ChannelNotOpen, "channel 7 is not open"},
      {ManagerError::channel_already_open(UINT64_MAX), K::ChannelAlreadyOpen,
       "channel 18446744073709551615 is already open"},
      {ManagerError::endpoint_in_use("serial:/dev/ttyUSB0"), K::EndpointInUse,
       "endpoint 'serial:/dev/ttyUSB0' is already opened by another channel"},
      {ManagerError::kind_mismatch(ChannelKind::TcpServer), K::KindMismatch,
       "endpoint protocol does not match channel kind TcpServer"},
      {ManagerError::client_not_found(3), K::ClientNotFound, "client 3 not found on this channel"},
      {ManagerError::no_send_target(), K::NoSendTarget,
       "no send target: configure a default peer or wait for an incoming datagram"},
      {ManagerError::invalid_send_target("nohost:1", "lookup failed"), K::InvalidSendTarget,
       "invalid send target 'nohost:1': lookup failed"},
      {ManagerError::invalid_loop_request("interval must be positive"), K::InvalidLoopRequest,
       "invalid loop request: interval must be positive"},
      {ManagerError::invalid_request("r"), K::InvalidRequest, "invalid request: r"},
  };
  // The same three checks as the CoreError table: enum position, kind(), and matching to_string
  // and fmt output.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << c.text;
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ManagerErrorText, KindMismatchNamesEachKindByItsDisplayName) {
  const std::pair<ChannelKind, const char*> kinds[] = {{ChannelKind::Serial, "Serial"},
                                                       {ChannelKind::TcpClient, "TcpClient"},
                                                       {ChannelKind::TcpServer, "TcpServer"},
                                                       {ChannelKind::Udp, "Udp"}};
  for (const auto& [kind, name] : kinds) {
    // kind_mismatch names the kind by its display name, not its wire text.
    EXPECT_EQ(ManagerError::kind_mismatch(kind).to_string(),
              std::string("endpoint protocol does not match channel kind ") + name);
  }
}

TEST(ManagerErrorPayload, TransportKeepsTheCoreErrorForCallers) {
  const ManagerError e = ManagerError::transport(CoreError::operation_timeout(5ms));
  // core_error() exposes the wrapped error with its kind and payload intact.
  EXPECT_EQ(e.core_error().kind(), CoreErrorKind::OperationTimeout);
  EXPECT_EQ(e.core_error().duration(), 5ms);
}

}  // namespace
}  // namespace nuvex::core
