/*
 * Checks JsonDocument::parse against nlohmann-json as the reference reader. For each text, both
 * readers must accept or both refuse, and accepted values must render the same through the two
 * typed overloads. A refusal must carry nlohmann's message from after its first "] ", passed
 * through cut_echo. Fixed lists cover numbers, escapes, UTF-8, structure, byte order marks, line
 * and column positions, NUL bytes, deep nesting and long echoes. A seeded random mutator covers
 * the rest, and the last tests check byte lists, number text and very deep nesting.
 */
#include <nuvex/backend/args.hpp>
#include <nuvex/backend/json_document.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace nuvex::backend {
namespace {

using json = nlohmann::json;

// A value's kinds and contents in one text, so a number's kind counts as well as its value.
std::string typed(const json& value) {
  // The u, i and f prefixes keep number kinds apart: 1 read as unsigned renders "u1" and read as
  // signed renders "i1", so they compare unequal.
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::number_unsigned: return fmt::format("u{}", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("i{}", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("f{}", value.get<double>());
    // dump() writes the string with JSON escaping, so both overloads compare escaped text rather
    // than raw bytes.
    case json::value_t::string: return "s" + value.dump();
    case json::value_t::array: {
      std::string out = "[";
      for (const json& element : value) out += typed(element) + ",";
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      // json(key).dump() quotes and escapes the key exactly as the JsonView overload does, so keys
      // compare the same way on both sides.
      for (const auto& [key, member] : value.items())
        out += json(key).dump() + ":" + typed(member) + ",";
      return out + "}";
    }
    // Any other nlohmann kind renders "?", which no real value on the JsonView side produces.
    default: return "?";
  }
}

std::string typed(JsonView value) {
  switch (value.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return value.boolean() ? "true" : "false";
    case JsonKind::unsigned_int: return fmt::format("u{}", value.unsigned_value());
    case JsonKind::signed_int: return fmt::format("i{}", value.signed_value());
    case JsonKind::floating: return fmt::format("f{}", value.float_value());
    case JsonKind::string: return "s" + json(std::string(value.string())).dump();
    case JsonKind::array: {
      std::string out = "[";
      value.for_each_element([&](JsonView element) {
        out += typed(element) + ",";
        return true;
      });
      return out + "]";
    }
    case JsonKind::object: {
      // As a reader that keeps the last value of a key sees it, in key order.
      std::map<std::string, std::string> members;
      value.for_each_member([&](std::string_view key, JsonView member) {
        // Assigning into the map lets a later duplicate overwrite an earlier one: {"a":1,"a":2}
        // renders {"a":u2,}.
        members[std::string(key)] = typed(member);
        return true;
      });
      std::string out = "{";
      for (const auto& [key, text] : members) out += json(key).dump() + ":" + text + ",";
      return out + "}";
    }
  }
  // Reached only if kind() returns something outside the listed enumerators.
  return "?";
}

// Parses `text` both ways: the same verdict, the same values, the same reason (with its echo
// of the text cut short, as every error text is). The one
// difference: nlohmann-json takes a NUL byte after the whole value as the end of the text.
void expect_same_as_nlohmann(const std::string& text) {
  // json::accept gives the reference verdict without throwing.
  const bool accepted = json::accept(text);
  auto document = JsonDocument::parse(text);
  // A NUL inside a string is refused by both readers, so a text nlohmann accepts can hold a NUL
  // only after the complete value. JsonDocument refuses such a text with a fixed reason.
  if (accepted && text.find('\0') != std::string::npos) {
    ASSERT_FALSE(document) << "text: " << text;
    EXPECT_EQ(document.error(), "not a JSON value");
    return;
  }
  // Converted to bool so the two verdicts compare directly.
  ASSERT_EQ(static_cast<bool>(document), accepted) << "text: " << text;
  if (accepted) {
    EXPECT_EQ(typed((*document)->root()), typed(json::parse(text))) << "text: " << text;
  } else {
    // json::parse throws for every text accept refused, so the catch always sees the reference
    // reason.
    try {
      (void)json::parse(text);
    } catch (const json::exception& error) {
      const std::string reason = error.what();
      EXPECT_EQ(document.error(), cut_echo(reason.substr(reason.find("] ") + 2)))
          << "text: " << text;
    }
  }
}

// Entries here may be accepted or refused; each one only needs both readers to agree.
// 18446744073709551616, one past the largest uint64_t, is parsed successfully later as well, while
// 1e999 must be refused in the next test.
TEST(JsonDocument, AcceptsAndReadsWhatNlohmannDoes) {
  const std::vector<std::string> texts = {
      "0",
      "-0",
      "1",
      "-1",
      "255",
      "256",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5",
      "-1.5e3",
      "1e2",
      "1E+2",
      "1e-400",
      "-1e-400",
      "1e999",
      "-1e309",
      "[1e400]",
      "123456789012345678901234567890",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "0x10",
      "[0, 255, 256]",
      "[1,2,3]",
      "[1,2,3.0]",
      "[1, -1]",
      "[1 2]",
      "[1,]",
      "[,1]",
      "[]",
      "[ ]",
      "[[], [1], [[2]]]",
      "{}",
      R"({"a":1,"a":2})",
      "{\"a\" 1}",
      "{\"a\":}",
      "{,}",
      "{\"a\":1,}",
      "{1:2}",
      R"("a\u0000b")",
      R"("\ud83d\ude00")",
      R"("\ud800")",
      R"("\ud800\u0041")",
      R"("\udc00")",
      R"("\x")",
      R"("\u12")",
      "\"tab\there\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xff\"",
      "\"unterminated",
      "true",
      "tru",
      "truex",
      "false",
      "null",
      "nul",
      "  null  ",
      "null null",
      "",
      "   ",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      R"([1,2,[3,[4,{"k":[5,"x",null,true]}]]])",
      R"({"id":1,"cmd":"x","args":{"bytes":[1,2,300,4]}})",
      "\t\r\n[\t1\r,\n2 ]",
      "[1\x01]",
  };
  // Each text is checked on its own, so one disagreement does not hide the others.
  for (const std::string& text : texts) expect_same_as_nlohmann(text);
}

// Every kind of fault, each refused with nlohmann-json's words: where it stopped (line and
// column), what it was waiting for, what it found and what it had read.
TEST(JsonDocument, RefusesWithNlohmannsReason) {
  using namespace std::string_literals;  // "\0"s keeps its NUL byte
  // Every entry here, and every one pushed below, must also be refused outright (checked after the
  // reason comparison).
  std::vector<std::string> texts = {
      // Truncated.
      "",
      " ",
      "\n",
      "\r\n\t",
      "[",
      "{",
      "[[[[",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\":1,",
      "[1,",
      "[1",
      "[300",
      "[\"a\"",
      "\"abc",
      "tr",
      "fals",
      "n",
      "-",
      "1.",
      "1e",
      "1e+",
      "1E-",
      "[\"a\\",
      "\"\\",
      "\"\\u12",
      "\"\\ud800",
      R"("\ud800\)",
      R"("\ud800\u)",
      R"("\ud800\udc0)",
      // Escapes.
      R"("\x")",
      R"("\U0041")",
      R"("\u00G0")",
      R"("\u 123")",
      R"(["\'"])",
      R"("\u00e9\q")",
      // UTF-8.
      "\"\x80\"",
      "\"\xbf\"",
      "\"\xc0\xaf\"",
      "\"\xc1\xbf\"",
      "\"\xc2\"",
      "\"\xc2\x41\"",
      "\"\xe0\x9f\x80\"",
      "\"\xe0\xa0\"",
      "\"\xe0\xa0\x41\"",
      "\"\xed\xa0\x80\"",
      "\"\xed\x9f\"",
      "\"\xef\xbf\xbf\xf0\x8f\xbf\xbf\"",
      "\"\xf0\x90\x80\"",
      "\"\xf0\x90\x80\x41\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xff\"",
      "{\"\xfe\":1}",
      "[\"ok\", \"\xe2\x82\"]",
      "\xc3\xa9",
      // Numbers.
      "-a",
      "--1",
      "-",
      "01",
      "-01",
      "00",
      "1.e5",
      "1.5e",
      "1.5E-",
      "1e+-1",
      ".1",
      "+1",
      "0x1",
      "1.0.0",
      "1,2",
      "1e999",
      "-1e999",
      "[1.7976931348623159e308]",
      "{\"a\": [0, -1E+400]}",
      std::string(400, '9'),
      "[1, 2, 3, 4e400]",
      // After the whole value.
      "{} x",
      "[] ]",
      "1 2",
      R"("a" "b")",
      "true false",
      "null,",
      "{}}",
      "[]:",
      "1 {",
      "1 [",
      "\"a\":1",
      "{}\t\n\r x",
      "0 -",
      "1 tru",
      "[] \"unterminated",
      "{} 1e999",
      // Literals.
      "tru",
      "truE",
      "nul",
      "nulll",
      "NULL",
      "True",
      "[true, fals]",
      "x",
      "[x]",
      "{\"a\": y}",
      "@",
      "[1, 2, tru]",
      "[\"s\", null, nul]",
      "[1.5, @]",
      // Structure.
      "]",
      "}",
      ":",
      ",",
      "[,]",
      "[1,,2]",
      "[1:2]",
      "[1 2]",
      "[1 \"a\"]",
      "[1 true]",
      "[1 {}]",
      "{\"a\",1}",
      "{\"a\":1:2}",
      R"({"a" "b"})",
      "{,\"a\":1}",
      "{\"a\":1,}",
      R"({"a":1 "b":2})",
      "{true:1}",
      "{1:1}",
      "{[]:1}",
      "{{}}",
      "{-x:1}",
      "{\"a\"1}",
      "{\"a\" tru}",
      "{\"a\":1 x}",
      "[{]",
      "[}",
      "{]",
      "{\"a\":[}",
      "[\"a\" 1e999]",
      "{\"a\":1 1}",
      "{nul:1}",
      R"({"a\x":1})",
      // Byte lists, refused where they stand.
      "[1, 2, x]",
      "[1, 2, ]",
      "[0, 1, 255 x]",
      "[7, 8 9]",
      "[7, 8\n9]",
      "[7, 8:",
      "[7, -]",
      "[7, 256 x]",
      "[7, 0x]",
      // Lone or unpaired surrogates.
      R"("\udc00")",
      R"("\udfff")",
      R"("\ud800")",
      R"("\ud800x")",
      R"("\ud800\n")",
      R"("\ud800\u0041")",
      R"("\udbff\ud800")",
      R"("\uD800\uDBFF")",
      // Byte order marks.
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF x",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "\xEF",
      "\xEF\xBB",
      "\xEF{}",
      "\xEF\xBB{}",
      "\xEF\xBBx",
      "\xEF\xBB\xBFtru",
      // Lines and columns: a line feed read is column 0, a number's end is read and put back.
      "[1,\n2,\n x]",
      "\n\n\"\n\"",
      "{\"a\":\n1\n:2}",
      "[1\n2]",
      "1\n2",
      "{1\n:2}",
      "[1\r\n,\r\n]",
      "\r\n\r\nx",
      "[\n\n",
      "{\"a\":1\n\n",
      "[1e5\n\"x\"]",
      "[0\n]\n]",
      "[\"a\n\"]",
      "\n\"\\ud800\n",
      // NUL bytes: the end of input outside strings, a control character inside.
      "\0"s,
      "[\0]"s,
      "[1\0]"s,
      "{\"a\"\0"s,
      "\"\0\""s,
      "[1,\0"s,
      "{\0"s,
      "-\0"s,
      "tr\0e"s,
      "1\0"s,
      "{} \0 x"s,
  };
  // Every control character inside a string.
  for (int c = 0; c < 0x20; ++c)
    texts.push_back("[\"a" + std::string(1, static_cast<char>(c)) + "b\"]");
  // Deep nesting.
  texts.push_back(std::string(10000, '[') + "x");
  // The nesting is balanced 10000 deep, and the one extra "]" after the complete value is the
  // fault.
  texts.push_back(std::string(10000, '[') + std::string(10001, ']'));
  std::string deep_objects;
  // Each repetition opens an object and a key, leaving 5000 values pending with nothing closed.
  for (int i = 0; i < 5000; ++i) deep_objects += "{\"a\":";
  texts.push_back(deep_objects);
  // One value and 5000 closing braces complete the document, so the single extra "}" is what gets
  // refused.
  texts.push_back(deep_objects + "1" + std::string(5000, '}') + "}");
  // Long echoes, cut short the same way: the whole string, literals and white space from the
  // start of the text (control characters written out), characters across the cut.
  texts.push_back("\"" + std::string(5000, 'a'));
  texts.push_back(R"({"id": 2, "args": {"s": ")" + std::string(5000, 'a'));
  std::string literals = "[";
  // Each element adds "true,\n\t", so line and column tracking runs across 2000 lines before the
  // bad literal.
  for (int i = 0; i < 2000; ++i) literals += "true,\n\t";
  texts.push_back(literals + "tru]");
  // substr(1) drops the leading "[" so that the string "s" is the first element.
  texts.push_back("[\"s\", " + literals.substr(1) + "nul]");
  // 260 ordinary characters, 20 of them tabs, come before the control byte, so the refusal carries
  // a long echo that contains tabs.
  texts.push_back("\"" + std::string(240, 'a') + std::string(20, '\t') + "\x01");
  std::string accents = "\"";
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  texts.push_back(accents);
  // 256 bytes are 128 whole two-byte characters, followed by a lone lead byte, so the string
  // breaks inside a character.
  texts.push_back(accents.substr(0, 256) + "\xc3");
  std::string byte_list = "{\"bytes\": [";
  for (int i = 0; i < 5000; ++i) byte_list += "7,\n";
  texts.push_back(byte_list + "x]}");
  texts.push_back(byte_list + "7 7]}");
  texts.push_back(byte_list + "tru]}");
  // A number with 2000 digits whose value overflows: a long echo and an out-of-range number at
  // once.
  texts.push_back(std::string(2000, '1') + "e999");
  texts.push_back("[" + std::string(2000, '1') + "e999]");

  for (const std::string& text : texts) {
    expect_same_as_nlohmann(text);
    // This keeps a text accepted by both readers from passing silently as a refusal case.
    EXPECT_FALSE(JsonDocument::parse(text)) << "text: " << text;
  }
}

// Random edits of small documents, each parsed both ways: the two readers never disagree.
TEST(JsonDocument, MutatedTextsGetTheSameVerdict) {
  const std::vector<std::string> seeds = {
      R"({"id": 12, "cmd": "send_bytes", "args": {"channelId": 1, "bytes": [0, 1, 255], "target": null}})",
      R"({"path": "p", "records": [{"atMs": 1, "dir": "send", "peer": "\u00e9", "bytes": [1, 2]}, [1, "x", null, []]]})",
      R"([-0, 1.25e-3, true, false, "a\"\\\/\b\f\n\r\t", {"": {}}])",
  };
  // The alphabet mixes JSON punctuation, the letters of the literals, digits, and some control and
  // non-ASCII bytes, so edits hit both syntax and encoding paths.
  std::string alphabet = "{}[],:\" \\-+.0123456789eEtrufalsn\x01\x7f\xc3\xa9\xed\xa0\xf0";
  // The two-argument constructor keeps the NUL byte, where a string literal would stop.
  alphabet += std::string("\n\0", 2);
  // A fixed seed makes every run try the same 20000 texts, so a failure repeats exactly.
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // The emptiness check matters because erasures can empty the text, and random() % text.size()
    // would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      // Case 0 replaces the byte at `at`, case 1 inserts before it and case 2 deletes it.
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    expect_same_as_nlohmann(text);
    // Stopping at the first failure keeps one disagreement from being repeated across thousands of
    // similar texts.
    if (::testing::Test::HasFailure()) return;
  }
}

// An array whose elements are all integers from 0 to 255 is held as bytes, and so is an empty
// array. A 256 or a nested array keeps it an ordinary array.
TEST(JsonDocument, ByteListsAreKeptAsBytes) {
  auto document =
      JsonDocument::parse(R"({"a": [0, 7, 255], "b": [1, 256], "c": [], "d": [[1], 2]})");
  ASSERT_TRUE(document);
  const JsonView root = (*document)->root();
  const auto a = root.find("a");
  const auto b = root.find("b");
  const auto c = root.find("c");
  const auto d = root.find("d");
  ASSERT_HAS_VALUE(a);
  ASSERT_HAS_VALUE(b);
  ASSERT_HAS_VALUE(c);
  ASSERT_HAS_VALUE(d);
  EXPECT_TRUE(a->holds_bytes());
  EXPECT_EQ(std::vector<std::uint8_t>(a->bytes().begin(), a->bytes().end()),
            (std::vector<std::uint8_t>{0, 7, 255}));
  EXPECT_FALSE(b->holds_bytes());
  EXPECT_EQ(b->size(), 2U);
  EXPECT_TRUE(c->holds_bytes());
  EXPECT_EQ(c->size(), 0U);
  EXPECT_FALSE(d->holds_bytes());
  // A missing key gives an empty result rather than a null value.
  EXPECT_FALSE(root.find("e"));
  // An array is not a number, so its number_text is empty.
  EXPECT_EQ(a->number_text(), "");
}

TEST(JsonDocument, NumbersKeepTheirTextAndDeepNestingNeedsNoStack) {
  // The number text is kept exactly as written: "-0" and "1E+2" are not normalized, and even a
  // value one past the largest uint64_t keeps its digits.
  for (const char* number : {"12", "-0", "-1.5e3", "1E+2", "18446744073709551616"}) {
    auto document = JsonDocument::parse(number);
    ASSERT_TRUE(document) << number;
    EXPECT_EQ((*document)->root().number_text(), number);
  }
  // 200000 levels of brackets must still parse.
  const std::size_t depth = 200000;
  std::string deep = std::string(depth, '[') + "1" + std::string(depth, ']');
  auto document = JsonDocument::parse(deep);
  ASSERT_TRUE(document);
  EXPECT_TRUE((*document)->root().is_array());
  // Dropping one "]" leaves one array open, so the text is refused.
  deep.pop_back();
  EXPECT_FALSE(JsonDocument::parse(deep));
}

}  // namespace
}  // namespace nuvex::backend
