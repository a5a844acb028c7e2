#include "quarvelle/src/format/escape.h"

#include <gtest/gtest.h>

#include <string>

#include "quarvelle/src/format/json.h"

namespace quarvelle {
namespace {

TEST(JsonQuoteTest, EscapesAndReplacesInvalidUtf8) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\x01\x1f\0"s, "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // Not UTF-8: each offending byte becomes U+FFFD, so the text stays readable.
      {"a\xff", "\"a\xef\xbf\xbd\""},
      {"\xc3(", "\"\xef\xbf\xbd(\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(json_quote(c.in), c.out);
    JsonResult<JsonValue> back = parse_json(c.out);
    ASSERT_TRUE(back.ok()) << back.error().message;
  }
}

// Control characters get the same escapes as in json_quote; quotes,
// backslashes and every other byte pass as they are.
TEST(EscapeControlCharactersTest, EscapesOnlyControlCharacters) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"path rules: a\0b: not printable ASCII"s, "path rules: a\\u0000b: not printable ASCII"},
      {"\b\f\n\r\t\x1f", "\\b\\f\\n\\r\\t\\u001f"},
      {"schema \"x\\y\" \x7f\xff", "schema \"x\\y\" \x7f\xff"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(escape_control_characters(c.in), c.out);
  }
}

}  // namespace
}  // namespace quarvelle
