/*
 * Checks parse_json through its results alone. Two tables do most of the work: one pairs bad texts
 * with the exact error message, position included, the other pairs good texts with the expected
 * tree. The remaining tests cover equality, the recorded end positions and one long flat array.
 * The table of good texts relies on operator== ignoring positions, which the equality test checks
 * by itself.
 */
#include "quarvelle/src/format/json.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvelle {
namespace {

using Type = JsonValue::Type;

// Puts `depth` copies of open and close around inner, so nested(2, "[", "", "]") gives [[]]. An
// empty `close` leaves the lists open, which shows that the depth error is raised before the
// reader gets to the end of the text.
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

struct BadCase {
  std::string text;
  std::string message;
};

// Columns count bytes from 1 and name the byte where reading stopped. When the text ends early,
// the column is that of the last byte, or 0 on an empty line: `[1` gives 2, an empty text gives 0.
TEST(JsonReadTest, RejectsWhatRfc8259Rejects) {
  using namespace std::string_literals;
  // Texts with an embedded \0 need the s suffix, since a plain literal would be cut at that byte
  // when it becomes a std::string. In the depth rows the column is that of the bracket opening
  // level 129: at 5 bytes per level that is 128 * 5 + 1 = 641, and with one array around the
  // objects 1 + 127 * 5 + 1 = 637. Arrays and objects thus count towards the same limit.
  const BadCase cases[] = {
      // Empty and trailing.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] // note", "trailing characters at line 1 column 5"},
      {"1\0"s, "trailing characters at line 1 column 2"},
      {"\f1", "expected value at line 1 column 1"},
      // Not values.
      {"x", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected `null` at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"0x10", "trailing characters at line 1 column 2"},
      // Arrays and objects.
      {"[", "EOF while parsing a value at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{\n  \"a\": 1,\n  x\n}", "key must be a string at line 3 column 3"},
      // Strings: control characters, escapes, surrogates.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 2"},
      {"\"\0\""s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\'\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\ude00\\ud83d\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      // Strings: UTF-8.
      {"\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"a\xc3\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xc3", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc1\xbf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe0\x80\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf0\x80\x80\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xbf\xbf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf5\x80\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf8\x88\x80\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\xc3\xa9", "expected value at line 1 column 1"},
      // Depth.
      {nested(129, "[", "", "]"), "recursion limit exceeded at line 1 column 129"},
      {nested(10000, "[", "", "]"), "recursion limit exceeded at line 1 column 129"},
      {nested(10000, "[", "", ""), "recursion limit exceeded at line 1 column 129"},
      {nested(129, "{\"a\":", "1", "}"), "recursion limit exceeded at line 1 column 641"},
      {"[" + nested(128, "{\"k\":", "0", "}") + "]",
       "recursion limit exceeded at line 1 column 637"},
  };
  for (const BadCase& c : cases) {
    // Names the case in a failure report. The cut to 40 bytes keeps the nested texts, up to 20000
    // bytes long, out of the log.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    JsonResult<JsonValue> r = parse_json(c.text);
    // ASSERT leaves the whole test, so error() is read only from a failed result, and a text
    // wrongly accepted also ends the loop. A wrong message just marks its case and the loop goes
    // on.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Numbers are expected as their source text: 18446744073709551616 is 2^64, one more than a
// uint64_t holds, and 1E400 is beyond a double, yet both read unchanged. Escaped and raw spellings
// of one character must decode to the same bytes.
TEST(JsonReadTest, ReadsValidTexts) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    JsonValue value;
  } cases[] = {
      {"null", JsonValue::null()},
      {" \t\r\ntrue\n", JsonValue::boolean(true)},
      {"false", JsonValue::boolean(false)},
      {"0", JsonValue::number("0")},
      {"-0", JsonValue::number("-0")},
      {"-12.50e+07", JsonValue::number("-12.50e+07")},
      {"1E400", JsonValue::number("1E400")},
      {std::string(400, '9'), JsonValue::number(std::string(400, '9'))},
      {"18446744073709551616", JsonValue::number("18446744073709551616")},
      {"\"\"", JsonValue::string("")},
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", JsonValue::string("a\"\\/\b\f\n\r\t")},
      {"\"\\u00e9\\u00E9\xc3\xa9\"", JsonValue::string("\xc3\xa9\xc3\xa9\xc3\xa9")},
      {"\"\\ud83d\\ude00\xf0\x9f\x98\x80\"", JsonValue::string("\xf0\x9f\x98\x80\xf0\x9f\x98\x80")},
      {"\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\x7f\"",
       JsonValue::string("\xef\xbf\xbf\xf4\x8f\xbf\xbf\x7f")},
      {"\"a\\u0000b\"", JsonValue::string("a\0b"s)},
      {"[]", JsonValue::array({})},
      {"{}", JsonValue::object({})},
      {"[1,[2,{}],\"x\"]",
       JsonValue::array({JsonValue::number("1"),
                         JsonValue::array({JsonValue::number("2"), JsonValue::object({})}),
                         JsonValue::string("x")})},
      // Repeats are kept, in order: the record layer judges them.
      {"{\"a\":1,\"b\":null,\"a\":2}", JsonValue::object({{"a", JsonValue::number("1")},
                                                          {"b", JsonValue::null()},
                                                          {"a", JsonValue::number("2")}})},
      {nested(128, "[", "", "]"),
       [] {
         // Starts with one empty array and wraps it 127 times, giving 128 levels: the deepest
         // nesting that still reads, next to the 129 that the test above rejects.
         JsonValue v = JsonValue::array({});
         for (int i = 1; i < 128; ++i) v = JsonValue::array({v});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    JsonResult<JsonValue> r = parse_json(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The expected values were built without positions while the parsed ones carry them, so this
    // holds only because equality leaves positions out.
    EXPECT_TRUE(*r == c.value);
  }
}

// Each unequal pair differs in one respect: lexeme, type, truth value, member name or list length.
TEST(JsonReadTest, EqualityLooksAtEveryPart) {
  EXPECT_FALSE(JsonValue::number("1") == JsonValue::number("1.0"));
  // Both store the text 1, so the type alone tells them apart.
  EXPECT_FALSE(JsonValue::number("1") == JsonValue::string("1"));
  EXPECT_FALSE(JsonValue::boolean(true) == JsonValue::boolean(false));
  EXPECT_FALSE(JsonValue::object({{"a", JsonValue::null()}}) ==
               JsonValue::object({{"b", JsonValue::null()}}));
  EXPECT_FALSE(JsonValue::array({JsonValue::null()}) == JsonValue::array({}));
  // The reverse check: a different end position must not make two null values unequal.
  JsonValue with_pos = JsonValue::null();
  with_pos.set_end(JsonPos{3, 4});
  EXPECT_TRUE(with_pos == JsonValue::null());
}

TEST(JsonReadTest, RecordsWhereValuesAndKeysEnd) {
  JsonResult<JsonValue> r = parse_json("{\n  \"ab\": [\n    12,\n    \"x\"\n  ],\n\"c\":true}");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const JsonValue& v = *r;
  EXPECT_EQ(v.end(), (JsonPos{6, 9}));
  ASSERT_EQ(v.members().size(), 2u);
  const JsonValue& list = v.members()[0].second;
  EXPECT_EQ(list.key_end(), (JsonPos{2, 6}));
  EXPECT_EQ(list.end(), (JsonPos{5, 3}));
  EXPECT_EQ(list.items()[0].end(), (JsonPos{3, 6}));
  EXPECT_EQ(list.items()[1].end(), (JsonPos{4, 7}));
  const JsonValue* c = v.find("c");
  // Stops the test before the dereferences below if the member was not found.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->key_end(), (JsonPos{6, 3}));
  EXPECT_EQ(c->end(), (JsonPos{6, 8}));
  EXPECT_EQ(v.find("zz"), nullptr);
  // The list is stored under ab but is itself an array, so it has no members to search.
  EXPECT_EQ(list.find("ab"), nullptr);
}

// Many elements on one level: the nesting depth stays at 1 while the scratch list of that level
// grows to 200000 entries before they move to the final vector. A cap on list length would show up
// here.
TEST(JsonReadTest, ReadsLargeFlatArraysInOnePass) {
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) text += i ? ",\"abcdef\"" : "\"abcdef\"";
  text += "]";
  JsonResult<JsonValue> r = parse_json(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->items().size(), 200000u);
}

}  // namespace
}  // namespace quarvelle
