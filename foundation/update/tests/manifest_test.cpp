// The manifest reader and the JSON the page receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nuvex/update/manifest.hpp>
#include <nuvex/update/outcome.hpp>

namespace nuvex::update {
namespace {

using ::testing::StartsWith;

// Builds an UpdateFile whose md5 (the second field, after url, as the literal {"u", "m", "s",
// 1048576} below orders them) is always absent; sha256 and size default to absent, so file("u")
// carries only a url.
UpdateFile file(std::string url, std::optional<std::string> sha256 = {},
                std::optional<std::uint64_t> size = {}) {
  return UpdateFile{std::move(url), std::nullopt, std::move(sha256), size};
}

// Each body must read into exactly the expected Manifest. The cases show that pubDate and pub_date
// are both taken, that null counts as absent, that an array is read by position as version, date,
// note and files (a file as url, md5, sha256, size), and that a size may reach UINT64_MAX.
TEST(ManifestReader, ReadsEveryAcceptedForm) {
  struct Case {
    const char* body;
    Manifest expected;
  };
  // In the array case, ["u", null, "s", 5] gives url "u", no md5, sha256 "s" and size 5; a shorter
  // array such as ["u"] leaves the remaining fields absent.
  const Case cases[] = {
      {R"({"version":"0.2.0","pubDate":"2024-05-01","note":"fixes","files":{"linux":{"url":"u","md5":"m","sha256":"s","size":1048576}}})",
       {"0.2.0", "2024-05-01", "fixes", {{"linux", {"u", "m", "s", 1048576}}}}},
      {R"({"version":"1.0.0","pub_date":"d"})", {"1.0.0", "d", std::nullopt, {}}},
      {R"({"version":"1.0.0","pubDate":null,"note":null,"files":{"a":{"url":"u","size":null,"md5":null}}})",
       {"1.0.0", std::nullopt, std::nullopt, {{"a", file("u")}}}},
      // unlisted keys are skipped whatever they hold, also repeated
      {R"({"x":[1,{"y":[[],{}]}],"version":"1","x":null,"files":{"a":{"url":"u","extra":{"k":[1]}}}})",
       {"1", std::nullopt, std::nullopt, {{"a", file("u")}}}},
      // the same platform key twice: the later entry wins
      {R"({"version":"1","files":{"a":{"url":"first"},"a":{"url":"second"}}})",
       {"1", std::nullopt, std::nullopt, {{"a", file("second")}}}},
      // array forms, short arrays take the defaults
      {R"(["1.0.0", null, "n", {"linux": ["u", null, "s", 5]}])",
       {"1.0.0", std::nullopt, "n", {{"linux", file("u", "s", 5)}}}},
      {R"(["1.0.0"])", {"1.0.0", std::nullopt, std::nullopt, {}}},
      {R"({"version":"1","files":{"a":["u"]}})",
       {"1", std::nullopt, std::nullopt, {{"a", file("u")}}}},
      {" \t\r\n{\"version\":\"1\"} \r\n\t", {"1", std::nullopt, std::nullopt, {}}},
      {R"({"version":"1","files":{"a":{"url":"u","size":18446744073709551615}}})",
       {"1", std::nullopt, std::nullopt, {{"a", file("u", std::nullopt, UINT64_MAX)}}}},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(c.body);
    // ASSERT ends the whole test at the first failing case; the streamed error() is only evaluated
    // when the assertion fails, so it is never read from a success.
    ASSERT_TRUE(manifest.has_value()) << c.body << ": " << manifest.error();
    EXPECT_EQ(*manifest, c.expected) << c.body;
  }
}

// The column is 1-based and points at the last character read when the problem was found. For the
// repeated version key, `{` is 1, the first key is 2-10, `:"1",` is 11-15 and the second "version"
// spans 16-24, hence column 24; a missing field is reported at its object's closing brace, so `{}`
// gives column 2.
TEST(ManifestReader, RejectsWithTheMessageAndPosition) {
  struct Case {
    const char* body;
    const char* error;
  };
  // pub_date and pubDate name one field: either order reports `pubDate` at 39, the end of the
  // second key. A negative size is a bad value while 1.5 or "5" is a bad type; -1 ends at column
  // 48 and 1.5 one later, at 49.
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"files":{"a":{}},"version":"1"})", "missing field `url` at line 1 column 16"},
      {R"({"version":"1","pub_date":"a","pubDate":"b"})",
       "duplicate field `pubDate` at line 1 column 39"},
      {R"({"version":"1","pubDate":"a","pub_date":"b"})",
       "duplicate field `pubDate` at line 1 column 39"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1","files":{"a":{"url":"u","url":"v"}}})",
       "duplicate field `url` at line 1 column 44"},
      {R"({"version":"1","files":null})", "invalid type: null, expected a map at line 1 column 27"},
      {R"({"version":"1","files":[]})",
       "invalid type: sequence, expected a map at line 1 column 24"},
      {R"({"version":"1","files":{"a":{"url":"u","size":-1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"version":"1","files":{"a":{"url":"u","size":1.5}}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
      {R"({"version":"1","files":{"a":{"url":"u","size":"5"}}})",
       "invalid type: string \"5\", expected u64 at line 1 column 49"},
      {R"({"version":"1","files":{"a":5}})",
       "invalid type: integer `5`, expected struct UpdateFile at line 1 column 29"},
      {R"({"version":"1","files":{"a":[]}})",
       "invalid length 0, expected struct UpdateFile with 4 elements at line 1 column 30"},
      {"{\n  \"version\": 1\n}",
       "invalid type: integer `1`, expected a string at line 2 column 14"},
      {"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
      {"\"1.0.0\"", "invalid type: string \"1.0.0\", expected struct Manifest at line 1 column 7"},
      {"[]", "invalid length 0, expected struct Manifest with 4 elements at line 1 column 2"},
      {R"(["1",null,null,{},5])",
       "invalid length 5, expected struct Manifest with 4 elements at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(c.body);
    ASSERT_FALSE(manifest.has_value()) << c.body;
    EXPECT_EQ(manifest.error(), c.error) << c.body;
  }
}

// Syntax errors keep the JSON library's own message, so only its start and the position suffix are
// pinned. Anything after a complete value, even a second object on the next line, is refused as
// not the end of input, and empty input is reported at column 0.
TEST(ManifestReader, SyntaxErrorsUseTheJsonReadersMessage) {
  struct Case {
    const char* body;
    const char* start;
    const char* position;
  };
  const Case cases[] = {
      {"", "syntax error while parsing value - unexpected end of input", " at line 1 column 0"},
      {R"({"version":"1"} x)", "syntax error while parsing value - invalid literal",
       "; expected end of input at line 1 column 17"},
      {R"({"version":"1",)", "syntax error while parsing object key - unexpected end of input",
       " at line 1 column 15"},
      {"{\"version\":\"1\"}\n{}",
       "syntax error while parsing value - unexpected '{'; expected end of input",
       " at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(c.body);
    ASSERT_FALSE(manifest.has_value()) << c.body;
    EXPECT_THAT(manifest.error(), StartsWith(c.start)) << c.body;
    EXPECT_THAT(manifest.error(), ::testing::EndsWith(c.position)) << c.body;
  }
}

// read_update_files reads a files map alone, in the same object and array forms; "[]" is refused
// at column 1, its `[`, just as `"files":[]` in a manifest is refused at the `[` in column 24.
TEST(ManifestReader, ReadsAFilesObjectOnItsOwn) {
  auto files = read_update_files(R"({"b":{"url":"2"},"a":["1"]})");
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(*files, (UpdateFiles{{"a", file("1")}, {"b", file("2")}}));
  EXPECT_EQ(read_update_files("[]").error(),
            "invalid type: sequence, expected a map at line 1 column 1");
}

// Two files, each with a different field absent; listed out of byte-wise key order.
Manifest two_file_manifest() {
  Manifest manifest{"0.2.0", std::nullopt, "n", {}};
  manifest.files["mac"] = {"https://x/a.dmg", std::nullopt, "abc", 1048576};
  // "Linux" goes in after "mac", so a Linux-first output comes from the key order, not from the
  // order of insertion.
  manifest.files["Linux"] = {"https://x/a.deb", "m", std::nullopt, std::nullopt};
  return manifest;
}

// The page gets a "state" tag plus that state's data; absent optional fields are written as null
// rather than left out, and the date key is written as pubDate.
TEST(OutcomeJson, IsWhatThePageReadsWithKeysInOrder) {
  // byte-wise key order: upper case before lower case
  const Manifest manifest = two_file_manifest();
  const struct {
    UpdateOutcome outcome;
    const char* json;
  } cases[] = {
      {Latest{}, R"({"state":"latest"})"},
      {NoRelease{}, R"({"state":"no_release"})"},
      {Invalid{"HTTP 404"}, R"({"state":"invalid","reason":"HTTP 404"})"},
      {Available{manifest},
       R"({"state":"available","manifest":{"version":"0.2.0","pubDate":null,"note":"n","files":{)"
       R"("Linux":{"url":"https://x/a.deb","md5":"m","sha256":null,"size":null},)"
       R"("mac":{"url":"https://x/a.dmg","md5":null,"sha256":"abc","size":1048576}}}})"},
  };
  for (const auto& c : cases) {
    // ordered_json keeps keys in the order the conversion writes them, and dump() without an
    // indent writes no spaces, so comparing the string checks key order and layout as well as
    // values.
    nlohmann::ordered_json json = c.outcome;
    EXPECT_EQ(json.dump(), c.json);
  }
}

// The form the update check logs: every field named, absent ones as none, texts quoted.
TEST(OutcomeDebugForm, NamesEveryFieldAndMarksAbsentOnes) {
  // Unlike the JSON, the date is named pub_date, absent values print as none, and a quote inside a
  // text is escaped, so the reason "HTTP \"404\"" comes out with its backslashes.
  const struct {
    UpdateOutcome outcome;
    const char* text;
  } cases[] = {
      {Latest{}, "Latest"},
      {NoRelease{}, "NoRelease"},
      {Invalid{"HTTP \"404\""}, R"(Invalid { reason: "HTTP \"404\"" })"},
      {Available{two_file_manifest()},
       R"(Available { manifest: Manifest { version: "0.2.0", pub_date: none, note: "n", files: {)"
       R"("Linux": UpdateFile { url: "https://x/a.deb", md5: "m", sha256: none, size: none }, )"
       R"("mac": UpdateFile { url: "https://x/a.dmg", md5: none, sha256: "abc", size: 1048576 })"
       R"(} } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.outcome), c.text);
}

}  // namespace
}  // namespace nuvex::update
