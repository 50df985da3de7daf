/*
 * Tests the shell's pure checks: whether a URI is the app's own origin, how an app URI is built,
 * the content security policy, bridge message parsing guarded by the launch token, answer
 * encoding, service authorisation and dialog option parsing. Each check returns either a value or
 * an error string, and the tests compare those error texts exactly. Parsing runs on untrusted page
 * text, so the refusal cases test malformed JSON, wrong types and numbers out of range.
 */
#include "rules.hpp"

#include <nuvex/test_support/assert_has_value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace nuvex::shell::detail;
using nuvex::shell::Answer;

namespace {

// The arguments of `text` as the bridge hands them on.
nuvex::backend::CommandArgs args_of(const char* text) {
  // from_text parses the JSON once; callers take .value() to reach the parsed arguments.
  return nuvex::backend::CommandArgs::from_text(text);
}

}  // namespace

TEST(AppOrigin, OnlyTheAppsOwnOriginIsAccepted) {
  // Accepted forms are the exact scheme and host, ending there or followed by "/", "?" or "#".
  for (std::string_view uri :
       {"nuvex://localhost", "nuvex://localhost/", "nuvex://localhost/index.html",
        "nuvex://localhost/assets/x.js", "nuvex://localhost?x=1", "nuvex://localhost#top"}) {
    EXPECT_TRUE(is_app_uri(uri)) << uri;
  }
  // Refused forms include any other scheme, a host that merely starts with localhost, a port, user
  // info, missing slashes and a leading space.
  for (std::string_view uri :
       {"", "about:blank", "http://localhost/", "https://localhost/index.html",
        "file:///index.html", "nuvex://localhost.example/", "nuvex://localhostx/",
        "nuvex://localhost:8080/", "nuvex://localhost@example/", "nuvex://user@localhost/",
        "nuvex://example/", "nuvex:/localhost/", "nuvex:localhost", "data:text/html,x",
        "javascript:alert(1)", " nuvex://localhost/"}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }
  EXPECT_EQ(app_uri("index.html"), "nuvex://localhost/index.html");
  // A leading slash on the path is not doubled.
  EXPECT_EQ(app_uri("/index.html"), "nuvex://localhost/index.html");
}

TEST(ContentPolicy, AllowsOnlyOwnFilesAndNoInlineOrEval) {
  // The policy is checked by substring, so each required directive must appear verbatim.
  std::string policy(content_security_policy);
  for (std::string_view part : {"default-src 'self'", "script-src 'self'", "connect-src 'self'",
                                "object-src 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  }
  // Because this is a substring search, even a lone "*" anywhere in the policy fails it.
  for (std::string_view loose :
       {"unsafe-inline", "unsafe-eval", "*", "http:", "https:", "ws:", "blob:"}) {
    EXPECT_EQ(policy.find(loose), std::string::npos) << loose;
  }
}

TEST(BridgeMessage, ReadsKindNameAndArguments) {
  // The second argument is the expected launch token; the message's "token" must equal it.
  auto call = parse_bridge_message(
      R"({"token":"s3","kind":"invoke","name":"send_bytes","args":{"channelId":1}})", "s3");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->kind, BridgeCall::Kind::invoke);
  EXPECT_EQ(call->name, "send_bytes");
  ASSERT_EQ(call->args.value().size(), 1U);
  const auto channel_id = call->args.value().find("channelId");
  ASSERT_HAS_VALUE(channel_id);
  // The number arrives as a parsed value readable as an unsigned integer.
  EXPECT_EQ(channel_id->unsigned_value(), 1U);

  auto service =
      parse_bridge_message(R"({"token":"s3","kind":"service","name":"app.version"})", "s3");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->kind, BridgeCall::Kind::service);
  // Missing "args" becomes an empty object, not null, so command readers always see an object.
  EXPECT_TRUE(service->args.value().is_object());  // absent arguments are an empty object
  EXPECT_EQ(service->args.value().size(), 0U);

  // Arguments that are not an object travel on unchanged: the command reader reports them.
  auto odd =
      parse_bridge_message(R"({"token":"s3","kind":"invoke","name":"x","args":[1,2]})", "s3");
  ASSERT_TRUE(odd);
  ASSERT_TRUE(odd->args.value().is_array());
  const std::vector<std::uint8_t> elements{1, 2};
  // bytes() reads the array's elements as bytes, so [1,2] gives {1, 2}.
  EXPECT_TRUE(std::ranges::equal(odd->args.value().bytes(), elements));
}

TEST(BridgeMessage, RefusesAnythingWithoutTheLaunchSecretOrShape) {
  struct Case {
    std::string_view text;
    std::string_view token;
    std::string_view error;
  };
  // The refused cases are a missing token, a wrong one, a non-string one, and an empty one even
  // when the expected token is also empty. All four give the same "refused" text. Further down, a
  // non-object message or broken JSON reports "not a JSON object".
  const Case cases[] = {
      {R"({"kind":"invoke","name":"x"})", "s3", "bridge message refused"},
      {R"({"token":"s4","kind":"invoke","name":"x"})", "s3", "bridge message refused"},
      {R"({"token":7,"kind":"invoke","name":"x"})", "s3", "bridge message refused"},
      {R"({"token":"","kind":"invoke","name":"x"})", "", "bridge message refused"},
      {R"({"token":"s3","kind":"eval","name":"x"})", "s3", "unknown bridge message kind \"eval\""},
      {R"({"token":"s3","kind":"invoke","name":5})", "s3", "bridge message lacks its kind or name"},
      {R"({"token":"s3","name":"x"})", "s3", "bridge message lacks its kind or name"},
      {R"(["s3","invoke","x"])", "s3", "bridge message is not a JSON object"},
      {R"({"token":"s3",)", "s3", "bridge message is not a JSON object"},
      {"", "s3", "bridge message is not a JSON object"},
  };
  for (const Case& c : cases) {
    auto call = parse_bridge_message(c.text, c.token);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error(), c.error) << c.text;
  }
}

// A number too large for a double anywhere in a message refuses that message alone; nothing
// escapes the reader.
TEST(BridgeMessage, NumbersOutOfRangeRefuseTheMessage) {
  // Each value exceeds the range of a double, including in fields nothing else reads, such as
  // "id", and deep inside nested arguments.
  for (const char* text : {
           R"({"token":"s3","kind":"invoke","name":"x","args":{},"id":1e999})",
           R"({"token":"s3","kind":"invoke","name":"update_platform","args":{"x":1e999}})",
           R"({"token":"s3","kind":"invoke","name":"update_platform","args":[1e400]})",
           R"({"token":"s3","kind":"invoke","name":"send_bytes","args":{"bytes":[1,-1e309]}})",
           R"({"token":"s3","kind":"invoke","name":"x","args":{"a":{"b":[{"c":-1E+999}]}}})",
       }) {
    // call starts as an error, so if parsing threw, call would keep "not read" and the error check
    // below would fail.
    nuvex::Expected<BridgeCall, std::string> call = nuvex::unexpected(std::string("not read"));
    EXPECT_NO_THROW(call = parse_bridge_message(text, "s3")) << text;
    ASSERT_FALSE(call) << text;
    // A number out of range reports the same error as text that does not parse at all.
    EXPECT_EQ(call.error(), "bridge message is not a JSON object") << text;
  }
}

TEST(BridgeAnswer, IsOneJsonObjectTheScriptCanRead) {
  // The ok text is spliced in as a JSON value, not quoted: "null" becomes {"ok":null}, and object
  // key order is kept.
  EXPECT_EQ(encode_answer(Answer{true, "null"}), R"({"ok":null})");
  EXPECT_EQ(encode_answer(Answer{true, R"({"b":1,"a":[0,255]})"}), R"({"ok":{"b":1,"a":[0,255]}})");
  std::string nasty =
      "quote \" backslash \\ newline \n nul " + std::string(1, '\0') + " bad \xff end";
  // The error text is escaped into a JSON string. The quote, backslash, newline and NUL survive
  // the round trip, and 0xff becomes U+FFFD.
  std::string encoded = encode_answer(Answer{false, nasty});
  nlohmann::json parsed = nlohmann::json::parse(encoded);  // valid JSON, valid UTF-8
  EXPECT_EQ(parsed["err"], "quote \" backslash \\ newline \n nul " + std::string(1, '\0') +
                               " bad \xef\xbf\xbd end");
}

TEST(ShellServices, OnlyGrantedServicesOfTheMainWindowPass) {
  for (std::string_view name :
       {"app.version", "event.listen", "dialog.open", "dialog.save", "window.close"}) {
    // Only the "main" window has these five services granted.
    EXPECT_TRUE(authorise_service("main", name)) << name;
  }
  struct Case {
    std::string_view window;
    std::string_view name;
    std::string_view error;
  };
  // An unknown name and an ungranted one give different errors. Names are case-sensitive, so
  // "App.Version" is unknown.
  const Case refused[] = {
      {"main", "dialog.message", "shell service dialog.message is not granted to window main"},
      {"main", "dialog.ask", "shell service dialog.ask is not granted to window main"},
      {"main", "dialog.confirm", "shell service dialog.confirm is not granted to window main"},
      {"main", "shell.execute", "unknown shell service shell.execute"},
      {"main", "App.Version", "unknown shell service App.Version"},
      {"other", "dialog.open", "shell service dialog.open is not granted to window other"},
  };
  for (const Case& c : refused) {
    auto service = authorise_service(c.window, c.name);
    ASSERT_FALSE(service) << c.name;
    EXPECT_EQ(service.error(), c.error);
  }
}

TEST(DialogOptions, ReadsTitlePathAndFilters) {
  const auto args = args_of(
      R"({"title":"Export","defaultPath":"/tmp/traffic.pcap",
          "filters":[{"name":"pcap","extensions":["pcap","pcapng"]},{"name":"All","extensions":["*"]}]})");
  auto options = parse_dialog_options(args.value());
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->title, "Export");
  EXPECT_EQ(options->default_path, "/tmp/traffic.pcap");
  ASSERT_EQ(options->filters.size(), 2u);
  EXPECT_EQ(options->filters[0].name, "pcap");
  EXPECT_EQ(options->filters[0].extensions, (std::vector<std::string>{"pcap", "pcapng"}));
  // A plain extension gets a "*." prefix, while "*" stays as it is.
  EXPECT_EQ(extension_pattern(options->filters[0].extensions[0]), "*.pcap");
  EXPECT_EQ(extension_pattern(options->filters[1].extensions[0]), "*");

  // null, an empty object and explicit nulls all mean no title, no path and no filters.
  for (const char* empty : {"null", "{}", R"({"title":null,"defaultPath":null,"filters":null})"}) {
    const auto args_none = args_of(empty);
    auto none = parse_dialog_options(args_none.value());
    ASSERT_TRUE(none) << empty;
    EXPECT_FALSE(none->title || none->default_path || !none->filters.empty()) << empty;
  }
}

TEST(DialogOptions, RefusesWrongTypes) {
  struct Case {
    const char* json;
    std::string_view error;
  };
  // The first wrong field decides the error, and once a filter's name has been read it appears in
  // the message. An empty string and a number both count as an extension that is not a name.
  const Case cases[] = {
      {"[]", "invalid dialog options: expected an object"},
      {R"({"title":5})", "invalid dialog options: title must be a string"},
      {R"({"defaultPath":["a"]})", "invalid dialog options: defaultPath must be a string"},
      {R"({"filters":{}})", "invalid dialog options: filters must be a list"},
      {R"({"filters":["pcap"]})", "invalid dialog options: a filter must be an object"},
      {R"({"filters":[{"extensions":["x"]}]})", "invalid dialog options: a filter needs a name"},
      {R"({"filters":[{"name":"t"}]})",
       "invalid dialog options: filter t needs a list of extensions"},
      {R"({"filters":[{"name":"t","extensions":[""]}]})",
       "invalid dialog options: filter t has an extension that is not a name"},
      {R"({"filters":[{"name":"t","extensions":[3]}]})",
       "invalid dialog options: filter t has an extension that is not a name"},
  };
  for (const Case& c : cases) {
    const auto args = args_of(c.json);
    auto options = parse_dialog_options(args.value());
    ASSERT_FALSE(options) << c.json;
    EXPECT_EQ(options.error(), c.error) << c.json;
  }
}
