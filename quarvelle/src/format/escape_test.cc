#include "quarvelle/src/format/escape.h"

#include <gtest/gtest.h>

#include <string>

#include "quarvelle/src/format/json.h"

namespace quarvelle {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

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

// Control characters get the same escapes as in json_quote, and so do DEL
// and the C1 controls; quotes, backslashes and every other byte pass as they
// are.
TEST(EscapeControlCharactersTest, EscapesOnlyControlCharacters) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"path rules: a\0b: not printable ASCII"s, "path rules: a\\u0000b: not printable ASCII"},
      {"\b\f\n\r\t\x1f", "\\b\\f\\n\\r\\t\\u001f"},
      {"schema \"x\\y\" \xff", "schema \"x\\y\" \xff"},
      // DEL and the C1 controls (U+0080..U+009F) too; U+00A0 is no control.
      {"a\x7f\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "a\\u007f\\u0080\\u009b\\u009f\xc2\xa0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(escape_control_characters(c.in), c.out);
  }
}

// An outside value in a message: at most 64 bytes of it, cut at a
// character boundary and marked, with every control character escaped.
TEST(ShownValueTest, CutsAtSixtyFourBytesAndEscapesEveryControl) {
  using namespace std::string_literals;
  const std::string a64(64, 'a');
  const struct {
    std::string in;
    std::string value;   // shown_value
    std::string quoted;  // shown_quoted
  } cases[] = {
      {"k1", "k1", "\"k1\""},
      {a64, a64, "\"" + a64 + "\""},
      {a64 + "b", a64 + "...", "\"" + a64 + "\"..."},
      {std::string(2000000, 'a'), a64 + "...", "\"" + a64 + "\"..."},
      // A character that would cross the 64th byte is left out whole.
      {std::string(63, 'a') + "\xc3\xa9", std::string(63, 'a') + "...",
       "\"" + std::string(63, 'a') + "\"..."},
      {"a\x7f\xc2\x9b\n\0b"s, "a\\u007f\\u009b\\n\\u0000b", "\"a\\u007f\\u009b\\n\\u0000b\""},
      // A backslash is escaped everywhere, so an escape in the value cannot
      // pass for one of ours.
      {"q\"\\", "q\"\\\\", "\"q\\\"\\\\\""},
      {"\\u202e", "\\\\u202e", "\"\\\\u202e\""},
      {"bad \xff", "bad \xef\xbf\xbd", "\"bad \xef\xbf\xbd\""},
      // Cut first, then escaped: 64 DELs show as 64 escapes.
      {std::string(65, '\x7f'), repeat("\\u007f", 64) + "...",
       "\"" + repeat("\\u007f", 64) + "\"..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 80)));
    EXPECT_EQ(shown_value(c.in), c.value);
    EXPECT_EQ(shown_quoted(c.in), c.quoted);
    // shown_escaped is shown_quoted without the quotes.
    std::string unquoted = c.quoted;
    unquoted.erase(unquoted.rfind('"'), 1);
    unquoted.erase(0, 1);
    EXPECT_EQ(shown_escaped(c.in), unquoted);
  }
}

// The invisible format characters that reorder or break a line (bidi
// embeddings, overrides and isolates, zero-width characters and marks, the
// line and paragraph separators, the byte order mark) are escaped as \uXXXX
// in a shown value and in a message; their neighbours are not. JSON records
// keep them as they are.
TEST(ShownValueTest, EscapesFormatCharactersThatChangeHowALineReads) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xe2\x80\x8b", "\\u200b"},  // zero width space
      {"\xe2\x80\x8f", "\\u200f"},  // right-to-left mark
      {"\xe2\x80\xa8", "\\u2028"},  // line separator
      {"\xe2\x80\xa9", "\\u2029"},  // paragraph separator
      {"\xe2\x80\xaa", "\\u202a"},  // left-to-right embedding
      {"\xe2\x80\xae", "\\u202e"},  // right-to-left override
      {"\xe2\x81\xa6", "\\u2066"},  // left-to-right isolate
      {"\xe2\x81\xa9", "\\u2069"},  // pop directional isolate
      {"\xef\xbb\xbf", "\\ufeff"},  // byte order mark
      {"ab\xe2\x80\xae"
       "cd.exe",
       "ab\\u202ecd.exe"},
      // Neighbours pass unchanged.
      {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(shown_value(c.in), c.out);
    EXPECT_EQ(shown_quoted(c.in), "\"" + c.out + "\"");
    EXPECT_EQ(escape_control_characters(c.in), c.out);
    EXPECT_EQ(json_quote(c.in), "\"" + c.in + "\"");
  }
}

}  // namespace
}  // namespace quarvelle
