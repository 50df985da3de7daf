// Trust and redirect rules of the HTTP client, seen through the check and the download, and
// how a stop ends its requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nuvex/update/check.hpp>
#include <nuvex/update/download.hpp>
#include <nuvex/update/testing/test_server.hpp>

#include <future>
#include <stop_token>
#include <thread>

#include "../src/curl_library.hpp"
#include "helpers.hpp"

namespace nuvex::update {
namespace {

using test_support::TestConnection;
using test_support::TestPki;
using test_support::TestRequest;
using test_support::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The smallest body that reads as a manifest; its 0.2.0 is above the 0.1.0 each check passes as
// the current version, so serving it yields Available.
constexpr const char* manifest_body = R"({"version":"0.2.0"})";

// Gives the reason of an Invalid outcome, or a marker for any other kind, so a failing expectation
// prints something readable.
std::string reason(const UpdateOutcome& outcome) {
  const auto* invalid = std::get_if<Invalid>(&outcome);
  return invalid != nullptr ? invalid->reason : "(not invalid)";
}

// One generated PKI serves every test of the suite: it is made once before the first test and
// deleted after the last.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::generate()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A loopback client config whose trust roots are only the test CA's certificate.
  static HttpClientConfig trusting_test_ca() {
    return test::loopback_config(TrustRoots::from_pem(pki_->ca_pem));
  }

  static TestPki* pki_;
};
TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, AcceptsTheServerOnlyWithItsRoot) {
  TestServer server([](const TestRequest&,
                       TestConnection& connection) { connection.respond(200, {}, manifest_body); },
                    pki_);
  const auto trusted =
      check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0", trusting_test_ca());
  EXPECT_TRUE(std::holds_alternative<Available>(trusted)) << reason(trusted);

  // The default loopback config lacks the test CA, so the handshake fails and the outcome is a
  // network failure.
  const auto untrusted =
      check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0", test::loopback_config());
  EXPECT_THAT(reason(untrusted), StartsWith("网络失败: "));
  EXPECT_EQ(server.requests().size(), 1u);  // only the trusted handshake got as far as a request
}

TEST_F(TlsTest, TheSystemsTrustSettingsAddNoRoot) {
  test::TempDir dir;
  test::write_file(dir.path() / "ca.pem", pki_->ca_pem);
  // All three variables point at the test CA; each override gives back the old value at scope end,
  // so later tests see the environment unchanged.
  test::EnvOverride cert_file("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
  test::EnvOverride cert_dir("SSL_CERT_DIR", dir.path().string());
  test::EnvOverride curl_bundle("CURL_CA_BUNDLE", (dir.path() / "ca.pem").string());
  TestServer server([](const TestRequest&,
                       TestConnection& connection) { connection.respond(200, {}, manifest_body); },
                    pki_);
  // The default config still refuses the server and no request arrives: the variables add no root.
  const auto outcome =
      check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0", test::loopback_config());
  EXPECT_THAT(reason(outcome), StartsWith("网络失败: "));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsTest, AChainStartedOnHttpsNeverFollowsARedirectToHttp) {
  // the digest comes from the manifest: a downgraded hop could swap both
  TestServer plain([](const TestRequest&, TestConnection& connection) {
    connection.respond(200, {}, manifest_body);
  });
  const std::string target = plain.url("/elsewhere");
  // The secure server sends every request on to the plain one with a 302.
  TestServer secure(
      [target](const TestRequest&, TestConnection& connection) {
        connection.respond(302, {{"Location", target}}, "");
      },
      pki_);

  const auto outcome =
      check_for_update(secure.url(""), "nuvex-debug", "stable", "0.1.0", trusting_test_ca());
  EXPECT_THAT(reason(outcome), StartsWith("网络失败: redirect from https to http refused"));

  test::TempDir dir;
  // The download is refused at the same hop; its 64-character digest is never compared, since no
  // body arrives.
  const auto downloaded = download_update(secure.url("/a.bin"), std::string(64, '0'),
                                          dir.path() / "a.bin", {}, trusting_test_ca());
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_THAT(downloaded.error(), StartsWith("下载失败: redirect from https to http refused"));
  // The plain server never sees a request: the hop is refused before it is followed, for the check
  // and the download alike.
  EXPECT_TRUE(plain.requests().empty());
}

// The chain runs from plain 301 to https /start, then 307 to the relative /final, which is
// resolved against the https address; the secure server thus sees exactly /start and /final.
TEST_F(TlsTest, RedirectsWithinHttpsAndFromHttpToHttpsAreFollowed) {
  TestServer secure(
      [](const TestRequest& request, TestConnection& connection) {
        if (request.target == "/final") {
          connection.respond(200, {}, manifest_body);
        } else {
          connection.respond(307, {{"Location", "/final"}}, "");
        }
      },
      pki_);
  const std::string target = secure.url("/start");
  TestServer plain([target](const TestRequest&, TestConnection& connection) {
    connection.respond(301, {{"Location", target}}, "");
  });
  const auto outcome =
      check_for_update(plain.url(""), "nuvex-debug", "stable", "0.1.0", trusting_test_ca());
  EXPECT_TRUE(std::holds_alternative<Available>(outcome)) << reason(outcome);
  EXPECT_EQ(secure.requests().size(), 2u);
}

// A redirect to ftp is refused even from plain HTTP, and the text quotes the refused address.
TEST(HttpRedirects, AnAddressThatIsNotHttpIsRefused) {
  TestServer server([](const TestRequest&, TestConnection& connection) {
    connection.respond(302, {{"Location", "ftp://127.0.0.1/x"}}, "");
  });
  EXPECT_THAT(reason(check_for_update(server.url(""), "nuvex-debug", "stable", "0.1.0",
                                      test::loopback_config())),
              StartsWith("网络失败: redirect to \"ftp://127.0.0.1/x\" refused"));
}

using test_support::ready_within;

// Tells when the first body chunk has arrived; takes every chunk.
class FirstChunkSink : public HttpBodySink {
 public:
  // Every head is accepted, so the body is always read.
  Expected<Next, std::string> on_head(const HttpHead&) override { return Next::read_body; }
  Expected<void, std::string> on_body(std::span<const char>) override {
    // seen_ limits set_value to the first chunk; a second set_value on the same promise would
    // throw.
    if (!seen_) first_.set_value();
    seen_ = true;
    return {};
  }
  // A promise gives its future only once, so this may be called once per sink.
  std::future<void> first() { return first_.get_future(); }

 private:
  std::promise<void> first_;
  bool seen_ = false;
};

// A stop ends a request at once wherever its server is: silent after a few bytes (the read
// time-out is the tests' whole patience away) or sending a byte now and then (no time-out would
// ever end it).
TEST(HttpStop, AStopEndsARequestUnderWayAtOnce) {
  // Sends a head promising 100000 bytes with just 3 of them, so the client has a first chunk while
  // the body is far from done; returns whether the send went through.
  const auto head = [](TestConnection& connection) {
    return connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
  };
  const std::vector<std::pair<std::string, test_support::TestHandler>> servers = {
      {"stalled",
       [head](const TestRequest&, TestConnection& connection) {
         // Silent after the head until the client closes or the patience passes.
         if (head(connection)) connection.wait_for_close(test_support::patience);
       }},
      {"trickling",
       [head](const TestRequest&, TestConnection& connection) {
         // The loop below stops once a send fails because the client is gone; a byte every 50 ms
         // keeps the read time-out from ever firing.
         if (!head(connection)) return;
         while (connection.send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
       }},
  };
  for (const auto& [name, handler] : servers) {
    TestServer server(handler);
    std::stop_source stop;
    // The read time-out equals the tests' patience, so within ready_within only the stop can end
    // the stalled request.
    HttpClientConfig config = test::loopback_config(TrustRoots::builtin(), test_support::patience);
    config.stop = stop.get_token();
    FirstChunkSink sink;
    std::future<void> first = sink.first();
    // Runs on another thread so this one can stop it; the captured references stay valid because a
    // future from std::async waits for its task when destroyed.
    auto request = std::async(std::launch::async, [&] {
      return http_stream(HttpRequest{server.url("/f"), {}, std::nullopt}, config, sink);
    });
    // Stopping only after the first chunk puts the stop in the body stage, which the expectations
    // below check.
    ASSERT_TRUE(ready_within(first)) << name;
    stop.request_stop();
    ASSERT_TRUE(ready_within(request)) << name;
    const auto result = request.get();
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().stage, HttpFailure::Stage::body) << name;
    EXPECT_EQ(result.error().text, transfer_cancelled_text) << name;
  }
}

TEST(HttpStop, ARequestAfterAStopIsNotSent) {
  TestServer server([](const TestRequest&, TestConnection& connection) {
    connection.respond(200, {}, manifest_body);
  });
  std::stop_source stop;
  // The stop is requested before the call, so nothing is sent: the stage is no_response and the
  // server records no request.
  stop.request_stop();
  HttpClientConfig config = test::loopback_config();
  config.stop = stop.get_token();
  FirstChunkSink sink;
  const auto result = http_stream(HttpRequest{server.url("/f"), {}, std::nullopt}, config, sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().stage, HttpFailure::Stage::no_response);
  EXPECT_EQ(result.error().text, transfer_cancelled_text);
  EXPECT_TRUE(server.requests().empty());
}

// A library that cannot serve as libcurl is refused with a text that names it, never called.
TEST(HttpLibrary, ALibraryThatIsNotAUsableLibcurlIsRefusedWithItsName) {
  const struct {
    const char* file;
    const char* why;
  } cases[] = {
      {"libnuvex-absent.so.4", "cannot be loaded"},
      {"libc.so.6", "lacks curl_global_init"},
  };
  // A missing file fails to load, and libc loads but has no curl_global_init; each error names the
  // file it tried.
  for (const auto& [file, why] : cases) {
    const auto loaded = load_curl_library(file);
    ASSERT_FALSE(loaded.has_value()) << file;
    EXPECT_THAT(loaded.error(), HasSubstr(file));
    EXPECT_THAT(loaded.error(), HasSubstr(why));
  }
  // The file named by curl_library_file must load, so the refusals above are tied to the files
  // given rather than to the loader.
  const auto installed = load_curl_library(curl_library_file);
  EXPECT_TRUE(installed.has_value()) << installed.error();
}

}  // namespace
}  // namespace nuvex::update
