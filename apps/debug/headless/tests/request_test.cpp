/*
 * Tests parse_request, which turns one input line into an id kept as its JSON text, a cmd string
 * and the raw args. The first test covers well-formed lines, including repeated keys; the second
 * covers lines that are no request, checking the id the error keeps and the start of its reason.
 */
#include <nuvex/headless/request.hpp>

#include <nuvex/test_support/assert_has_value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace nuvex::headless {
namespace {

TEST(Request, ReadsIdCommandAndRawArguments) {
  // Spaces around the object, keys in any order, and a string holding }, \" and ] must not confuse
  // where args ends.
  auto request = parse_request(
      R"( {"cmd": "send_bytes", "id": 12, "args": {"bytes": [1, 2], "s": "a}\"]"}} )");
  ASSERT_TRUE(request);
  // id_json is the id's text exactly as written, not a converted number.
  EXPECT_EQ(request->id_json, "12");
  EXPECT_EQ(request->cmd, "send_bytes");
  // Taken as written, so the backend's own readers see exactly what came in.
  const backend::JsonView args = request->args.value();
  ASSERT_TRUE(args.is_object());
  EXPECT_EQ(args.size(), 2U);
  const std::vector<std::uint8_t> expected_bytes{1, 2};
  const auto bytes = args.find("bytes");
  const auto s = args.find("s");
  ASSERT_HAS_VALUE(bytes);
  ASSERT_HAS_VALUE(s);
  EXPECT_TRUE(std::ranges::equal(bytes->bytes(), expected_bytes));
  EXPECT_EQ(s->string(), "a}\"]");

  // "-1.5e3" stays in that form; a request without args gets an empty object.
  auto bare = parse_request(R"({"id": -1.5e3, "cmd": "update_platform"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id_json, "-1.5e3");
  EXPECT_TRUE(bare->args.value().is_object());
  EXPECT_EQ(bare->args.value().size(), 0U);

  auto repeated = parse_request(
      R"({"id": 1, "cmd": "a", "cmd": "b\u0021", "args": [1], "args": {"x": {"x": 1, "x": 2}}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->cmd, "b!");
  const auto x = repeated->args.value().find("x");
  ASSERT_HAS_VALUE(x);
  const backend::JsonView inner = *x;
  std::vector<std::uint64_t> values;  // both members of the inner object, in order
  // Inside args the repeated key "x" is not merged: for_each_member visits both members in order.
  inner.for_each_member([&](std::string_view key, backend::JsonView value) {
    EXPECT_EQ(key, "x");
    values.push_back(value.unsigned_value());
    return true;
  });
  EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2}));
}

TEST(Request, LinesThatAreNoRequest) {
  struct Case {
    std::string line;
    std::optional<std::string> id;
    std::string reason_start;
  };
  // An id is kept in the error only once it was read as a number, so the answer to a bad cmd can
  // still carry it.
  const std::vector<Case> cases = {
      {"not json", std::nullopt,
       "parse error at line 1, column 2: syntax error while parsing value"},
      {R"({"id": 1, "cmd": "x")", std::nullopt, "parse error"},
      {"[1, 2]", std::nullopt, "a request must be a JSON object"},
      {R"({"cmd": "x"})", std::nullopt, "a request needs a number as its id"},
      {R"({"id": "7", "cmd": "x"})", std::nullopt, "a request needs a number as its id"},
      {R"({"id": 7})", "7", "a request needs a string as its cmd"},
      {R"({"id": 7, "cmd": ["x"]})", "7", "a request needs a string as its cmd"},
  };
  for (const Case& c : cases) {
    auto request = parse_request(c.line);
    ASSERT_FALSE(request) << c.line;
    EXPECT_EQ(request.error().id_json, c.id) << c.line;
    // rfind at position 0 tests that the reason begins with reason_start.
    EXPECT_EQ(request.error().reason.rfind(c.reason_start, 0), 0U)
        << c.line << " -> " << request.error().reason;
  }
}

}  // namespace
}  // namespace nuvex::headless
