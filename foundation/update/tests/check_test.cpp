// The update check: argument rules, the request on the wire, the answer rules, versions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nuvex/log/log.hpp>
#include <nuvex/update/check.hpp>
#include <nuvex/update/testing/test_server.hpp>
#include <nuvex/update/version.hpp>

#include "helpers.hpp"

namespace nuvex::update {
namespace {

using test_support::TestConnection;
using test_support::TestRequest;
using test_support::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Version 0.2.0 is newer than the 0.1.9 and 0.1.0 the tests pass as current, so checks that
// receive this manifest end as Available.
constexpr const char* manifest_body =
    R"({"version":"0.2.0","note":"n","files":{"linux":{"url":"u","sha256":"s"}}})";

// Returning a marker for other outcomes lets one EXPECT_EQ check both the outcome kind and the
// reason text.
std::string reason(const UpdateOutcome& outcome) {
  const auto* invalid = std::get_if<Invalid>(&outcome);
  return invalid != nullptr ? invalid->reason : "(not invalid)";
}

// Cases cover the accepted forms: trimmed Unicode spaces, one lower-case 'v', and one optional '+'
// per part. UINT64_MAX fits while the next value does not. Upper-case 'V', a second 'v', a fourth
// or missing part, an empty part, '-', suffixes and inner spaces are refused.
TEST(ParseVersion, ReadsOnlyThreeUnsignedParts) {
  const struct {
    const char* text;
    std::optional<Version> expected;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"  v0.2.0\t", Version{0, 2, 0}},
      {"\u3000v1.0.0\u00a0", Version{1, 0, 0}},  // Unicode white space is trimmed too
      {"+1.+2.+3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"V0.2.0", std::nullopt},
      {"v v0.2.0", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"0.2.0.1", std::nullopt},
      {"1.2", std::nullopt},
      {"0..2", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"", std::nullopt},
      {"dev", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

// Only a whole JSON object with an unsigned integer "code" gets special handling: code 1002 on a
// 404 is NoRelease, 1001 has its own reason, and other codes are reported by number. String,
// negative, fractional, nested or wrapped codes, trailing text, empty or HTML bodies, and 304 all
// fall back to "HTTP <status>".
TEST(ParseCheckResponse, StatusAndBodyRules) {
  const Manifest manifest{
      "0.2.0", std::nullopt, "n", {{"linux", {"u", std::nullopt, "s", std::nullopt}}}};
  const struct {
    std::uint16_t status;
    const char* body;
    UpdateOutcome expected;
  } cases[] = {
      {404, R"({"code":1002})", NoRelease{}},
      {404, R"({"code":1001})", Invalid{"清单名非法(频道或产品不符合词表)"}},
      {500, R"({"code":7,"msg":"x"})", Invalid{"服务端 code=7"}},
      {404, R"({"code":"1002"})", Invalid{"HTTP 404"}},
      {404, R"({"code":-1})", Invalid{"HTTP 404"}},
      {404, R"({"code":1002.0})", Invalid{"HTTP 404"}},
      {404, R"({"msg":"x"})", Invalid{"HTTP 404"}},
      {404, R"([{"code":1002}])", Invalid{"HTTP 404"}},
      {404, R"({"inner":{"code":1002}})", Invalid{"HTTP 404"}},
      {404, R"({"code":1002} trailing)", Invalid{"HTTP 404"}},
      {404, "", Invalid{"HTTP 404"}},
      {502, "<html><body>bad gateway</body></html>", Invalid{"HTTP 502"}},
      {304, "", Invalid{"HTTP 304"}},
      {200, manifest_body, Available{manifest}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_check_response(c.status, c.body, "0.1.9"), c.expected)
        << c.status << " " << c.body;
  }
  // The parser's message, including line and column, is carried into the reason.
  EXPECT_EQ(reason(parse_check_response(200, "{}", "0.1.9")),
            "manifest 解析失败: missing field `version` at line 1 column 2");
}

// Available requires a readable release that is numerically newer part by part, so 1.10.0 beats
// 1.9.9. Every other case, including an unreadable release, is Latest. An unreadable current
// version such as "dev" or "" lets any readable release through.
TEST(ParseCheckResponse, OffersOnlyANewerReadableVersion) {
  const struct {
    const char* release;
    const char* current;
    bool available;
  } cases[] = {
      {"v1.2.3", "1.2.3", false}, {"1.10.0", "1.9.9", true}, {"1.2.4", "1.2.3", true},
      {"2.0.0", "1.99.99", true}, {"1.2.2", "1.2.3", false}, {"1.2.3-beta", "0.0.1", false},
      {"1.2", "0.0.1", false},    {"0.2.0", "dev", true},    {"0.0.0", "", true},
  };
  for (const auto& c : cases) {
    // The doubled braces are fmt escapes that produce {"version":"..."}.
    const std::string body = fmt::format(R"({{"version":"{}"}})", c.release);
    const auto outcome = parse_check_response(200, body, c.current);
    EXPECT_EQ(std::holds_alternative<Available>(outcome), c.available)
        << c.release << " vs " << c.current;
    if (!c.available) {
      EXPECT_TRUE(std::holds_alternative<Latest>(outcome)) << c.release << " vs " << c.current;
    }
  }
}

// A server that answers every request with the manifest.
TestServer manifest_server(const std::string& body = manifest_body) {
  // The body is captured by value because the default argument is a temporary that is gone before
  // the server answers.
  return TestServer([body](const TestRequest&, TestConnection& connection) {
    connection.respond(200, {{"Content-Type", "application/json"}}, body);
  });
}

// The server answers every request with 404 and code 1002, so any request that was sent would turn
// into NoRelease rather than the expected Invalid. The empty request list confirms nothing was
// sent.
TEST(CheckForUpdate, BadArgumentsAnswerInvalidAndSendNothing) {
  TestServer server([](const TestRequest&, TestConnection& connection) {
    connection.respond(404, {}, R"({"code":1002})");
  });
  const std::string long_product(65, 'a');
  const struct {
    const char* product;
    std::string channel;
    std::string reason;
  } cases[] = {
      {"nuvex-debug", "Stable", "非法频道: Stable"},
      {"nuvex-debug", " stable", "非法频道:  stable"},
      {"nuvex-debug", "", "非法频道: "},
      {"", "stable", "非法产品名: "},
      {long_product.c_str(), "stable", "非法产品名: " + long_product},
      {"Nuvex-debug", "stable", "非法产品名: Nuvex-debug"},
      {"nuvex_debug", "beta", "非法产品名: nuvex_debug"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(check_for_update(server.url(""), c.product, c.channel, "0.1.0",
                                      test::loopback_config())),
              c.reason);
  }
  EXPECT_TRUE(server.requests().empty());
  // 64 bytes is still a product name, and beta a channel
  EXPECT_EQ(check_for_update(server.url(""), std::string(64, 'a'), "beta", "0.1.0",
                             test::loopback_config()),
            UpdateOutcome(NoRelease{}));
  // The one valid call does reach the server, showing the earlier empty list was not caused by the
  // server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CheckForUpdate, SendsOneGetWithTheUserAgentAndNeverAProxy) {
  auto server = manifest_server();
  // If the client went through this proxy, its 502 would make the outcome "HTTP 502" and its
  // request list would not be empty.
  TestServer proxy(
      [](const TestRequest&, TestConnection& connection) { connection.respond(502, {}, ""); });
  const std::string proxy_url = proxy.url("");
  // Both lower- and upper-case proxy variables point at the proxy, and no_proxy is cleared, so a
  // client that honoured the environment would use the proxy.
  test::EnvOverride http_proxy("http_proxy", proxy_url);
  test::EnvOverride https_proxy("HTTPS_PROXY", proxy_url);
  test::EnvOverride all_proxy("ALL_PROXY", proxy_url);
  test::EnvOverride no_proxy("no_proxy", std::nullopt);

  // every trailing '/' of the base goes
  const auto outcome = check_for_update(server.url("///"), "nuvex-debug", "stable", "0.1.9",
                                        test::loopback_config());
  EXPECT_TRUE(std::holds_alternative<Available>(outcome)) << reason(outcome);

  EXPECT_TRUE(proxy.requests().empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/upgrade/nuvex-debug-stable.json");
  EXPECT_EQ(requests[0].header("User-Agent"), "nuvex-update/nuvex-debug");
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
}

TEST(CheckForUpdate, AnEmptyBaseIsAMalformedAddress) {
  EXPECT_THAT(reason(check_for_update(std::string(), "nuvex-debug", "stable", "0.1.0",
                                      test::loopback_config())),
              StartsWith("网络失败: "));
  EXPECT_THAT(reason(check_for_update(std::string("127.0.0.1:1"), "nuvex-debug", "stable", "0.1.0",
                                      test::loopback_config())),
              StartsWith("网络失败: "));
}

// The first request has target "/", which counts as hop 0. Each redirect, alternating 302 and 301,
// points to hop N+1. With 5 hops, hops 0 to 5 make 6 requests and the last answers 200. With 6
// hops, all 6 requests redirect and the sixth Location is not requested.
TEST(CheckForUpdate, FollowsFiveRedirectsAndRefusesTheSixth) {
  for (const int hops : {5, 6}) {
    TestServer server([hops](const TestRequest& request, TestConnection& connection) {
      const int hop = request.target.starts_with("/hop/") ? std::stoi(request.target.substr(5)) : 0;
      if (hop == hops) {
        connection.respond(200, {}, manifest_body);
      } else {
        connection.respond(hop % 2 == 0 ? 302 : 301,
                           {{"Location", fmt::format("/hop/{}", hop + 1)}}, "moved");
      }
    });
    const auto outcome =
        check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0", test::loopback_config());
    if (hops == 5) {
      EXPECT_TRUE(std::holds_alternative<Available>(outcome)) << reason(outcome);
      EXPECT_EQ(server.requests().size(), 6u);
    } else {
      EXPECT_EQ(reason(outcome), "网络失败: too many redirects: more than 5 followed");
      EXPECT_EQ(server.requests().size(), 6u);  // the sixth redirect is not followed
    }
  }
}

TEST(CheckForUpdate, AStallBeforeTheAnswerIsANetworkFailureAfterTheReadTimeOut) {
  TestServer server([](const TestRequest&, TestConnection& connection) {
    // The handler never answers, so only the client's read time-out can end the exchange.
    connection.wait_for_close(test_support::patience);
  });
  const auto read_timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0",
                                        test::loopback_config(TrustRoots::builtin(), read_timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - started, read_timeout);
  // The time-out is reported in milliseconds, here 300.
  EXPECT_EQ(reason(outcome), "网络失败: Operation timed out: nothing received for 300 ms");
}

TEST(CheckForUpdate, ABodyIsTextOfAtMostTenMebibytes) {
  // invalid UTF-8 becomes U+FFFD
  auto lossy = manifest_server("{\"version\":\"9.0.0\",\"note\":\"a\xff\xc3(b\"}");
  const auto outcome =
      check_for_update(lossy.url(""), "nuvex-debug", "stable", "0.1.0", test::loopback_config());
  ASSERT_TRUE(std::holds_alternative<Available>(outcome)) << reason(outcome);
  // Each of the two ill-formed sequences becomes one U+FFFD (EF BF BD), and the '(' after \xc3 is
  // kept.
  EXPECT_EQ(std::get<Available>(outcome).manifest.note, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");

  const std::string manifest = R"({"version":"9.0.0"})";
  // Trailing spaces pad the body to exactly max_text_body bytes while keeping it valid JSON. The
  // body one byte longer ends with the same parser error as an empty body.
  const std::string padded = manifest + std::string(max_text_body - manifest.size(), ' ');
  auto at_limit = manifest_server(padded);
  EXPECT_TRUE(std::holds_alternative<Available>(check_for_update(
      at_limit.url(""), "nuvex-debug", "stable", "0.1.0", test::loopback_config())));

  auto over_limit = manifest_server(padded + " ");
  EXPECT_THAT(
      reason(check_for_update(over_limit.url(""), "nuvex-debug", "stable", "0.1.0",
                              test::loopback_config())),
      StartsWith("manifest 解析失败: syntax error while parsing value - unexpected end of input"));
}

TEST(CheckForUpdate, ABodyCutShortCountsAsEmpty) {
  TestServer server([](const TestRequest&, TestConnection& connection) {
    // The head promises 100 bytes, but only 18 arrive before the handler returns and the socket
    // closes.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":\"9.0.0\"}");
  });
  EXPECT_THAT(
      reason(check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0",
                              test::loopback_config())),
      StartsWith("manifest 解析失败: syntax error while parsing value - unexpected end of input"));
}

TEST(CheckForUpdate, LogsEachOutcomeOnce) {
  nuvex::log::testing::CapturedLog capture{"nuvex_update=info"};
  (void)check_for_update(std::nullopt, "nuvex-debug", "Stable", "0.1.0");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"( INFO nuvex_update::desktop: 升级检查完成 state=Invalid { reason: "非法频道: Stable" })");
}

TEST(CheckForUpdate, ALargeManifestIsLoggedCutWithItsLength) {
  // A 9 MiB note stays under the body limit. The log line keeps the start of the outcome's debug
  // form and ends with an ellipsis and that form's full length, so it stays under 1200 characters.
  const std::string note(std::size_t{9} * 1024 * 1024, 'n');
  auto server = manifest_server(R"({"version":"9.0.0","note":")" + note + R"("})");
  nuvex::log::testing::CapturedLog capture{"nuvex_update=info"};
  const auto outcome =
      check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0", test::loopback_config());
  ASSERT_TRUE(std::holds_alternative<Available>(outcome)) << reason(outcome);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith(" INFO nuvex_update::desktop: 升级检查完成 state=Available { "
                                   "manifest: Manifest { version: \"9.0.0\", pub_date: none, "
                                   "note: \"nnn"));
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(fmt::format("n\u2026 ({} bytes)", debug_form(outcome).size())));
  EXPECT_LT(lines[0].size(), 1200u);
}

TEST(CheckForUpdate, TheDefaultBaseIsAnHttpsSite) {
  // The default base must not end in '/', because the check path is appended to it.
  EXPECT_THAT(std::string(default_base()), StartsWith("https://"));
  EXPECT_FALSE(default_base().ends_with("/"));
}

}  // namespace
}  // namespace nuvex::update
