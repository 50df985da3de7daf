/*
 * Tests the readers that turn endpoint query parameters into typed values and option structs, and
 * the validators run on the result. Each reader reads keys in a fixed order and stops at the first
 * bad value. TCP and UDP readers report InvalidRequest naming the key and raw value, while the
 * serial reader reports InvalidConfiguration. Validation runs only after reading succeeds and
 * reports zero or inconsistent values. OptionCase rows give the expected struct as changes to a
 * default-constructed one.
 */
#include <nuvex/core/duration.hpp>
#include <nuvex/core/options.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nuvex::core {
namespace {

using namespace std::chrono_literals;

// The "x?" prefix makes everything after it the query, parsed by the real splitter (last duplicate
// wins). The host "x" is discarded.
EndpointParams query(const std::string& q) {
  return parse_path_endpoint("x?" + q, Protocol::Serial).params;
}

// Only digits with an optional leading "+" are accepted, and leading zeros are allowed. UINT64_MAX
// milliseconds maps to max_duration, while one more fails. Signs "-", fractions, spaces and unit
// suffixes fail.
TEST(ParamMs, ReadsWholeMillisecondsOrNamesKeyAndValue) {
  struct Case {
    const char* value;
    std::optional<OptionDuration> expected;  // none: the reader fails
  };
  const Case cases[] = {
      {"+250", 250ms},       {"0", 0ms},
      {"007", 7ms},          {"18446744073709551615", max_duration},
      {"", std::nullopt},    {"-1", std::nullopt},
      {"1.5", std::nullopt}, {" 5", std::nullopt},
      {"5ms", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = param_ms(EndpointParams{{"read_timeout", c.value}}, "read_timeout");
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ManagerErrorKind::InvalidRequest);
      EXPECT_EQ(got.error().to_string(),
                std::string("invalid request: parameter 'read_timeout' must be ms integer, got '") +
                    c.value + "'");
    }
  }
  // A missing key is a success holding an empty optional, not a failure.
  EXPECT_EQ(*param_ms(EndpointParams{}, "read_timeout"), std::nullopt);
}

// Accepts 1, yes and true, and 0, no and false, in any letter case. Any other word, digit or
// trailing space fails.
TEST(ParamBool, AcceptsSixWordsInAnyCase) {
  struct Case {
    const char* value;
    std::optional<bool> expected;  // none: the reader fails
  };
  const Case cases[] = {
      {"1", true},          {"yes", true},      {"YES", true},       {"True", true},
      {"0", false},         {"no", false},      {"FALSE", false},    {"nO", false},
      {"on", std::nullopt}, {"", std::nullopt}, {"2", std::nullopt}, {"true ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = param_bool(EndpointParams{{"nodelay", c.value}}, "nodelay");
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(),
                std::string("invalid request: parameter 'nodelay' must be true/false, got '") +
                    c.value + "'");
    }
  }
}

TEST(ParamByteSize, ReadsAnUnsignedSize) {
  // Sizes are read up to SIZE_MAX. A minus sign fails with the byte-size wording, which differs
  // from the ms and bool wordings.
  EXPECT_EQ(*param_byte_size(EndpointParams{{"send_buffer", "65536"}}, "send_buffer"),
            std::size_t{65536});
  EXPECT_EQ(
      *param_byte_size(EndpointParams{{"send_buffer", "18446744073709551615"}}, "send_buffer"),
      SIZE_MAX);
  EXPECT_EQ(
      param_byte_size(EndpointParams{{"send_buffer", "-1"}}, "send_buffer").error().to_string(),
      "invalid request: parameter 'send_buffer' must be a byte-size integer, got '-1'");
}

// One row: a query, then either the expected options or the exact text of the first failure,
// from the reader or, when the reader passes, from validation.
template <class Options>
struct OptionCase {
  const char* query;
  std::function<void(Options&)> expect;  // changes from the defaults; unused on failure
  // Empty means the row expects success. Failure rows leave expect empty, since the loop never
  // calls it for them.
  std::string error;
};

TEST(TcpOptionsReader, DefaultsWhenTheQueryIsEmpty) {
  // With no parameters, the defaults include a 10 s connect timeout, nodelay on, a 60 s keepalive
  // interval, and reconnecting from 100 ms to 30 s with 10 retries. These defaults must pass
  // validation.
  const auto got = tcp_options_from_params({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->connect_timeout, 10s);
  EXPECT_EQ(got->read_timeout, std::nullopt);
  EXPECT_EQ(got->write_timeout, std::nullopt);
  EXPECT_TRUE(got->nodelay);
  EXPECT_EQ(got->keepalive_time, std::nullopt);
  EXPECT_EQ(got->keepalive_interval, 60s);
  EXPECT_EQ(got->keepalive_retries, std::nullopt);
  EXPECT_EQ(got->send_buffer, std::nullopt);
  EXPECT_EQ(got->recv_buffer, std::nullopt);
  EXPECT_EQ(got->max_connections, std::nullopt);
  EXPECT_EQ(got->reconnect.min_delay, 100ms);
  EXPECT_EQ(got->reconnect.max_delay, 30s);
  EXPECT_EQ(got->reconnect.max_retries, 10u);
  EXPECT_TRUE(got->reconnect.enabled);
  EXPECT_TRUE(validate_tcp_options(*got).has_value());
}

TEST(TcpOptionsReader, ValuesAndFailures) {
  // A zero connect timeout or buffer reads fine but fails validation. keepalive is not a field:
  // false clears keepalive_interval, and true keeps the default. max_connections accepts up to
  // 4294967295 and uses the plain "integer" wording. The last three rows fix the order:
  // connect_timeout is read before nodelay, a read failure beats any validation failure, and the
  // connect timeout is validated before the buffers.
  const OptionCase<TcpOptions> cases[] = {
      {"connect_timeout=+250", [](TcpOptions& o) { o.connect_timeout = 250ms; }, {}},
      {"connect_timeout=0", {}, "invalid configuration: TCP connect timeout must be non-zero"},
      {"connect_timeout=",
       {},
       "invalid request: parameter 'connect_timeout' must be ms integer, got ''"},
      {"read_timeout=100&write_timeout=200",
       [](TcpOptions& o) {
         o.read_timeout = 100ms;
         o.write_timeout = 200ms;
       },
       {}},
      {"write_timeout=x",
       {},
       "invalid request: parameter 'write_timeout' must be ms integer, got 'x'"},
      {"nodelay=YES", [](TcpOptions&) {}, {}},
      {"nodelay=0", [](TcpOptions& o) { o.nodelay = false; }, {}},
      {"nodelay=on", {}, "invalid request: parameter 'nodelay' must be true/false, got 'on'"},
      {"NODELAY=off", [](TcpOptions&) {}, {}},  // keys are case-sensitive; unknown keys ignored
      {"keepalive=false", [](TcpOptions& o) { o.keepalive_interval.reset(); }, {}},
      {"keepalive=true", [](TcpOptions&) {}, {}},
      {"keepalive=maybe",
       {},
       "invalid request: parameter 'keepalive' must be true/false, got 'maybe'"},
      {"send_buffer=65536&recv_buffer=1",
       [](TcpOptions& o) {
         o.send_buffer = 65536;
         o.recv_buffer = 1;
       },
       {}},
      {"send_buffer=0", {}, "invalid configuration: TCP socket buffer sizes must be non-zero"},
      {"recv_buffer=0", {}, "invalid configuration: TCP socket buffer sizes must be non-zero"},
      {"send_buffer=-1",
       {},
       "invalid request: parameter 'send_buffer' must be a byte-size integer, got '-1'"},
      {"max_connections=4294967295", [](TcpOptions& o) { o.max_connections = 4294967295u; }, {}},
      {"max_connections=4294967296",
       {},
       "invalid request: parameter 'max_connections' must be an integer, got '4294967296'"},
      {"max_connections=0", {}, "invalid configuration: TCP maximum connections must be non-zero"},
      // Read order decides which failure is reported; reading comes before validation.
      {"nodelay=x&connect_timeout=y",
       {},
       "invalid request: parameter 'connect_timeout' must be ms integer, got 'y'"},
      {"max_connections=0&recv_buffer=z",
       {},
       "invalid request: parameter 'recv_buffer' must be a byte-size integer, got 'z'"},
      {"connect_timeout=0&send_buffer=0",
       {},
       "invalid configuration: TCP connect timeout must be non-zero"},
  };
  // The reader's error comes first. Validation runs only when reading passed, so an empty error
  // means both succeeded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = tcp_options_from_params(query(c.query));
    std::string error;
    if (!got) {
      error = got.error().to_string();
    } else if (const auto valid = validate_tcp_options(*got); !valid) {
      error = valid.error().to_string();
    }
    EXPECT_EQ(error, c.error);
    // The result is compared with a default struct changed by the row's expect function.
    if (c.error.empty() && got) {
      TcpOptions expected;
      c.expect(expected);
      EXPECT_EQ(*got, expected);
    }
  }
}

TEST(TcpOptionsValidation, ReconnectPolicyRules) {
  struct Case {
    ReconnectPolicy policy;
    const char* error;
  };
  // Policies are listed as {min_delay, max_delay, max_retries, enabled}. A minimum equal to the
  // maximum passes, and a minimum above it fails.
  const Case cases[] = {
      {{0ms, 30s, 10, true}, "invalid configuration: reconnect minimum delay must be non-zero"},
      {{0ms, 30s, 0, true}, ""},  // no retries: a zero delay never applies
      {{31s, 30s, 10, true},
       "invalid configuration: reconnect minimum delay exceeds maximum delay"},
      {{30s, 30s, 10, true}, ""},
  };
  for (const Case& c : cases) {
    TcpOptions options;
    options.reconnect = c.policy;
    const auto valid = validate_tcp_options(options);
    // An empty string stands for a policy that validates.
    EXPECT_EQ(valid ? std::string() : valid.error().to_string(), c.error);
  }
}

TEST(UdpOptionsReader, ValuesAndFailures) {
  // multicast_ttl accepts values past 255 but fails on a sign or on 2^32. peer and multicast are
  // accepted without changing the options. read_timeout is read before multicast_ttl, so its
  // failure is the one reported.
  const OptionCase<UdpOptions> cases[] = {
      {"", [](UdpOptions&) {}, {}},
      {"read_timeout=5", [](UdpOptions& o) { o.read_timeout = 5ms; }, {}},
      {"broadcast=TRUE", [](UdpOptions& o) { o.broadcast = true; }, {}},
      {"broadcast=2", {}, "invalid request: parameter 'broadcast' must be true/false, got '2'"},
      {"multicast_ttl=300", [](UdpOptions& o) { o.multicast_ttl = 300; }, {}},
      {"multicast_ttl=-1",
       {},
       "invalid request: parameter 'multicast_ttl' must be an integer, got '-1'"},
      {"multicast_ttl=4294967296",
       {},
       "invalid request: parameter 'multicast_ttl' must be an integer, got '4294967296'"},
      {"multicast_loopback=no", [](UdpOptions& o) { o.multicast_loopback = false; }, {}},
      {"peer=127.0.0.1:9000&multicast=true", [](UdpOptions&) {}, {}},
      {"multicast_ttl=x&read_timeout=y",
       {},
       "invalid request: parameter 'read_timeout' must be ms integer, got 'y'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = udp_options_from_params(query(c.query));
    EXPECT_EQ(got ? std::string() : got.error().to_string(), c.error);
    if (c.error.empty() && got) {
      UdpOptions expected;
      c.expect(expected);
      EXPECT_EQ(*got, expected);
      // Every row that reads successfully is also expected to validate.
      EXPECT_TRUE(validate_udp_options(*got).has_value());
    }
  }
  // Defaults: no timeout, broadcast off, multicast loopback on, and no buffer sizes.
  const auto defaults = udp_options_from_params({});
  EXPECT_EQ(defaults->read_timeout, std::nullopt);
  EXPECT_FALSE(defaults->broadcast);
  EXPECT_EQ(defaults->multicast_ttl, std::nullopt);
  EXPECT_TRUE(defaults->multicast_loopback);
  EXPECT_EQ(defaults->send_buffer, std::nullopt);
  EXPECT_EQ(defaults->recv_buffer, std::nullopt);
}

TEST(UdpOptionsValidation, ZeroBufferSizesFail) {
  UdpOptions options;
  options.recv_buffer = 0;
  // A single zero buffer size is enough to fail UDP validation.
  EXPECT_EQ(validate_udp_options(options).error().to_string(),
            "invalid configuration: UDP socket buffer sizes must be non-zero");
}

TEST(SerialSettingsReader, DefaultsWhenTheQueryIsEmpty) {
  // Defaults are 9600 baud, eight data bits, one stop bit, no parity and no flow control, with a 1
  // s read timeout and the default reconnect policy.
  const auto got = serial_settings_from_params({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->baud, 9600u);
  EXPECT_EQ(got->data_bits, DataBits::Eight);
  EXPECT_EQ(got->stop_bits, StopBits::One);
  EXPECT_EQ(got->parity, Parity::None);
  EXPECT_EQ(got->flow_control, FlowControl::None);
  EXPECT_EQ(got->read_timeout, 1s);
  EXPECT_EQ(got->rts_toggle, std::nullopt);
  EXPECT_EQ(got->rts_delay, std::nullopt);
  EXPECT_EQ(got->reconnect, ReconnectPolicy{});
}

TEST(SerialSettingsReader, ValuesAndFailures) {
  // Word values ignore case. "RtsCts" and "hardware" both mean Hardware, and "xonxoff" and
  // "SOFTWARE" both mean Software. data_bits must be a bare digit, so "08" fails. stop_bits takes
  // only 1 or 2 with no sign. baud=0 and read_timeout=0 are accepted. Failures name the key and
  // raw value as invalid configuration.
  const OptionCase<SerialSettings> cases[] = {
      {"baud=115200&data_bits=7&stop_bits=2&parity=EVEN&flow_control=RtsCts&read_timeout=100",
       [](SerialSettings& s) {
         s.baud = 115200;
         s.data_bits = DataBits::Seven;
         s.stop_bits = StopBits::Two;
         s.parity = Parity::Even;
         s.flow_control = FlowControl::Hardware;
         s.read_timeout = 100ms;
       },
       {}},
      {"data_bits=5&parity=Odd&flow_control=SOFTWARE",
       [](SerialSettings& s) {
         s.data_bits = DataBits::Five;
         s.parity = Parity::Odd;
         s.flow_control = FlowControl::Software;
       },
       {}},
      {"flow_control=xonxoff",
       [](SerialSettings& s) { s.flow_control = FlowControl::Software; },
       {}},
      {"flow_control=hardware&parity=none&stop_bits=1",
       [](SerialSettings& s) { s.flow_control = FlowControl::Hardware; },
       {}},
      {"baud=0", [](SerialSettings& s) { s.baud = 0; }, {}},
      {"baud=+9600&baud=19200", [](SerialSettings& s) { s.baud = 19200; }, {}},
      {"read_timeout=0", [](SerialSettings& s) { s.read_timeout = 0ms; }, {}},
      {"baud=4294967296", {}, "invalid configuration: invalid serial parameter 'baud': 4294967296"},
      {"baud=", {}, "invalid configuration: invalid serial parameter 'baud': "},
      {"data_bits=9", {}, "invalid configuration: invalid serial parameter 'data_bits': 9"},
      {"data_bits=08", {}, "invalid configuration: invalid serial parameter 'data_bits': 08"},
      {"data_bits=4", {}, "invalid configuration: invalid serial parameter 'data_bits': 4"},
      {"stop_bits=1.5", {}, "invalid configuration: invalid serial parameter 'stop_bits': 1.5"},
      {"stop_bits=+1", {}, "invalid configuration: invalid serial parameter 'stop_bits': +1"},
      {"parity=mark", {}, "invalid configuration: invalid serial parameter 'parity': mark"},
      {"flow_control=dsrdtr",
       {},
       "invalid configuration: invalid serial parameter 'flow_control': dsrdtr"},
      {"read_timeout=-5", {}, "invalid configuration: invalid serial parameter 'read_timeout': -5"},
      // baud is read before read_timeout.
      {"read_timeout=x&baud=y", {}, "invalid configuration: invalid serial parameter 'baud': y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Serial settings are only read here; the loop runs no validator on them.
    const auto got = serial_settings_from_params(query(c.query));
    EXPECT_EQ(got ? std::string() : got.error().to_string(), c.error);
    if (c.error.empty() && got) {
      SerialSettings expected;
      c.expect(expected);
      EXPECT_EQ(*got, expected);
    }
  }
}

}  // namespace
}  // namespace nuvex::core
