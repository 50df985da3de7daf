/*
 * Tests the endpoint URI parser and the protocol and channel-kind texts. GrammarCases walks a
 * table whose rows expect either parsed fields or an exact error text. The ok and fails helpers
 * fill one or the other, and the loop uses an empty error to tell them apart. The other tests
 * check the error variant and payload, path-only splitting with a given protocol, and the text
 * functions. They also check that each channel kind's wire text, display name and required
 * protocol line up with its enum position.
 */
#include <nuvex/core/channel_kind.hpp>
#include <nuvex/core/endpoint.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nuvex::core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One row of the grammar table. params must be listed in the order the parsed map yields them.
struct ParseCase {
  const char* uri;
  // Success: the fields; the pairs are listed in the map's (byte-wise) order.
  Protocol protocol;
  std::string host;
  std::uint16_t port;
  bool multicast;
  Pairs params;
  // Failure: the display text (empty for success).
  std::string error;
};

// error is left empty, which marks the row as a success. multicast comes after params so that most
// rows can omit both.
ParseCase ok(const char* uri, Protocol protocol, std::string host, std::uint16_t port,
             Pairs params = {}, bool multicast = false) {
  return {uri, protocol, std::move(host), port, multicast, std::move(params), {}};
}

// The field values are never compared, because the loop takes the failure branch for any non-empty
// error.
ParseCase fails(const char* uri, std::string error) {
  return {uri, Protocol::Tcp, {}, 0, false, {}, std::move(error)};
}

TEST(ParseEndpoint, GrammarCases) {
  using P = Protocol;
  // Trimming covers Unicode spaces as well as ASCII. "[::1]" without a port fails on the port
  // "1]", because the port is read before the brackets are checked. The scheme is fully
  // lower-cased before lookup, so errors show it lowered. Query pieces split at the first "="
  // only, and a piece with no "=" is dropped. Duplicate keys keep the last value, and escapes stay
  // literal. Pairs come in byte order: "B" (0x42) before "a", "b", "z", then "é", whose lead byte
  // is 0xC3. Once multicast=true sets the flag, a later multicast=false changes only the stored
  // pair.
  const ParseCase cases[] = {
      // Trimming, scheme case, host case kept.
      ok("  TCP://Host:80  ", P::Tcp, "Host", 80),
      ok("\u3000\t udp://h:1\u00A0\u2028", P::Udp, "h", 1),
      ok("SeRiAl://COM3", P::Serial, "COM3", 0),
      // Path schemes: everything before the first "?" is the device path.
      ok("com:///dev/cu.usb1?baud=115200", P::Serial, "/dev/cu.usb1", 0, {{"baud", "115200"}}),
      ok("serial://?baud=9600", P::Serial, "", 0, {{"baud", "9600"}}),
      ok("serial:///dev/ttyUSB0?multicast=true", P::Serial, "/dev/ttyUSB0", 0,
         {{"multicast", "true"}}, false),
      ok("serial://a:b?c?d=e", P::Serial, "a:b", 0, {{"c?d", "e"}}),
      ok("can://vcan0", P::Can, "vcan0", 0),
      ok("slcan:///dev/cu.x", P::Slcan, "/dev/cu.x", 0),
      // Hosts.
      ok("tcp://:8080", P::Tcp, "0.0.0.0", 8080),
      ok("tcp://[::1]:8080", P::Tcp, "::1", 8080),
      ok("tcp://[]:8080", P::Tcp, "", 8080),
      ok("udp://[fe80::1%eth0]:5000", P::Udp, "fe80::1%eth0", 5000),
      ok("tcp://a%20b:1", P::Tcp, "a%20b", 1),
      // Ports.
      ok("tcp://h:+80", P::Tcp, "h", 80),
      ok("tcp://h:0", P::Tcp, "h", 0),
      ok("tcp://h:00080", P::Tcp, "h", 80),
      ok("tcp://h:65535", P::Tcp, "h", 65535),
      fails("tcp://h:-80", "invalid endpoint URI: invalid port: -80"),
      fails("tcp://h:", "invalid endpoint URI: invalid port: "),
      fails("tcp://h:+", "invalid endpoint URI: invalid port: +"),
      fails("tcp://h:-", "invalid endpoint URI: invalid port: -"),
      fails("tcp://h:65536", "invalid endpoint URI: invalid port: 65536"),
      fails("tcp://h:99999999999999999999",
            "invalid endpoint URI: invalid port: 99999999999999999999"),
      fails("tcp://h:8 0", "invalid endpoint URI: invalid port: 8 0"),
      fails("tcp://h:++80", "invalid endpoint URI: invalid port: ++80"),
      fails("tcp://[::1]", "invalid endpoint URI: invalid port: 1]"),
      // Missing port: the whole text after "://", query included; a ":" in the query is no port.
      fails("tcp://host", "invalid endpoint URI: missing port in URL: host"),
      fails("udp://host?a=b:c", "invalid endpoint URI: missing port in URL: host?a=b:c"),
      // Brackets.
      fails("tcp://[::1:80", "invalid endpoint URI: unmatched IPv6 brackets in URL: [::1:80"),
      fails("tcp://::1]:80?x=1",
            "invalid endpoint URI: unmatched IPv6 brackets in URL: ::1]:80?x=1"),
      fails("tcp://[::1]x:80", "invalid endpoint URI: unmatched IPv6 brackets in URL: [::1]x:80"),
      // The port is checked before the brackets.
      fails("tcp://[::1:x", "invalid endpoint URI: invalid port: x"),
      // Multicast flag: exact key and value; never cleared again.
      ok("udp://239.1.2.3:5000?multicast=TRUE", P::Udp, "239.1.2.3", 5000, {{"multicast", "TRUE"}},
         false),
      ok("udp://239.1.2.3:5000?multicast=true", P::Udp, "239.1.2.3", 5000, {{"multicast", "true"}},
         true),
      ok("udp://239.1.2.3:5000?multicast=true&multicast=false", P::Udp, "239.1.2.3", 5000,
         {{"multicast", "false"}}, true),
      ok("tcp://h:1?Multicast=true", P::Tcp, "h", 1, {{"Multicast", "true"}}, false),
      // Query pieces.
      ok("tcp://h:1?a&b=&=c&d=e=f", P::Tcp, "h", 1, {{"", "c"}, {"b", ""}, {"d", "e=f"}}),
      ok("tcp://h:1?x=1&x=2", P::Tcp, "h", 1, {{"x", "2"}}),
      ok("tcp://h:1?", P::Tcp, "h", 1),
      ok("tcp://h:1?&&", P::Tcp, "h", 1),
      ok("tcp://h:1?b=1&B=2&a=3&\u00E9=4&z=5", P::Tcp, "h", 1,
         {{"B", "2"}, {"a", "3"}, {"b", "1"}, {"z", "5"}, {"\u00E9", "4"}}),
      ok("tcp://h:1?k=%41+b", P::Tcp, "h", 1, {{"k", "%41+b"}}),
      // Schemes.
      fails("localhost:80", "invalid endpoint URI: missing '://' in URI: localhost:80"),
      fails("  tcp:/h:1 ", "invalid endpoint URI: missing '://' in URI: tcp:/h:1"),
      fails("", "invalid endpoint URI: missing '://' in URI: "),
      fails("://x", "unsupported protocol: "),
      fails("xyz://a:1", "unsupported protocol: xyz"),
      fails("HTTP://a:1", "unsupported protocol: http"),
      fails("\u00C4BC://x", "unsupported protocol: \u00E4bc"),
      // Full lower-casing: a final capital sigma becomes the final form.
      fails("\u039F\u0394\u039F\u03A3://x", "unsupported protocol: \u03BF\u03B4\u03BF\u03C2"),
      fails("\u03A3A://x", "unsupported protocol: \u03C3a"),
      fails("\u0130://x", "unsupported protocol: i\u0307"),
  };
  // SCOPED_TRACE labels every failure with the row's URI.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto parsed = parse_endpoint(c.uri);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().to_string(), c.error);
      continue;
    }
    // ASSERT stops the whole test on the first row that fails to parse, so later rows go unchecked
    // until it passes.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->protocol, c.protocol);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->multicast, c.multicast);
    // The params are copied into a vector of pairs, so both contents and iteration order are
    // compared.
    EXPECT_EQ(Pairs(parsed->params.begin(), parsed->params.end()), c.params);
  }
}

// text() gives the payload alone, without the "unsupported protocol: " prefix that to_string adds.
TEST(ParseEndpoint, FailuresCarryTheirVariant) {
  EXPECT_EQ(parse_endpoint("tcp://h").error().kind(), CoreErrorKind::InvalidEndpoint);
  EXPECT_EQ(parse_endpoint("nope://h").error().kind(), CoreErrorKind::UnsupportedProtocol);
  EXPECT_EQ(parse_endpoint("nope://h").error().text(), "nope");
}

TEST(ParsePathEndpoint, SplitsWithoutLookingAtTheScheme) {
  // No scheme is read: the given protocol is used, the host is everything before "?", the later
  // baud wins, and the bare "x" is dropped.
  const Endpoint e = parse_path_endpoint("/dev/ttyS0?baud=1&baud=2&x", Protocol::Slcan);
  EXPECT_EQ(e.protocol, Protocol::Slcan);
  EXPECT_EQ(e.host, "/dev/ttyS0");
  EXPECT_EQ(e.params, (EndpointParams{{"baud", "2"}}));
  EXPECT_EQ(e.port, 0);
  EXPECT_FALSE(e.multicast);
}

TEST(ChannelKindTexts, WireTextsDisplayNamesAndRequiredProtocols) {
  struct Case {
    ChannelKind kind;
    const char* wire;
    const char* name;
    Protocol protocol;
  };
  const Case cases[] = {
      {ChannelKind::Serial, "serial", "Serial", Protocol::Serial},
      {ChannelKind::TcpClient, "tcp-client", "TcpClient", Protocol::Tcp},
      {ChannelKind::TcpServer, "tcp-server", "TcpServer", Protocol::Tcp},
      {ChannelKind::Udp, "udp", "Udp", Protocol::Udp},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The index check ties each row to its enum value, so channel_kind_wire_texts can be indexed
    // by kind.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    EXPECT_EQ(channel_kind_wire_text(c.kind), c.wire);
    EXPECT_EQ(channel_kind_wire_texts[i], c.wire);
    EXPECT_EQ(channel_kind_name(c.kind), c.name);
    EXPECT_EQ(read_channel_kind(c.wire), c.kind);
    EXPECT_EQ(required_protocol(c.kind), c.protocol);
  }
}

TEST(ChannelKindTexts, ReaderRejectsAnyOtherSpelling) {
  // The reader accepts only exact wire texts. It rejects other case, underscores, trailing spaces,
  // the empty string and display names.
  for (const char* text : {"TCP-CLIENT", "tcp_client", "Serial", "tcp", "udp ", "", "TcpClient"}) {
    EXPECT_EQ(read_channel_kind(text), std::nullopt) << text;
  }
}

TEST(ProtocolTexts, DisplayNamesAndSchemes) {
  EXPECT_EQ(protocol_name(Protocol::Tcp), "tcp");
  EXPECT_EQ(protocol_name(Protocol::Udp), "udp");
  EXPECT_EQ(protocol_name(Protocol::Serial), "serial");
  EXPECT_EQ(protocol_name(Protocol::Can), "can");
  EXPECT_EQ(protocol_name(Protocol::Slcan), "slcan");
  // "com" is an alias for Serial, and the lookup is case-sensitive.
  EXPECT_EQ(protocol_from_scheme("com"), Protocol::Serial);
  EXPECT_EQ(protocol_from_scheme("TCP"), std::nullopt);  // callers lower-case first
}

}  // namespace
}  // namespace nuvex::core
