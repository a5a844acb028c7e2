#include "quarvelle/src/format/escape.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "quarvelle/src/format/json.h"
#include "quarvelle/src/format/utf8.h"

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
      {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xef\xbb\xbe",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xef\xbb\xbe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(shown_value(c.in), c.out);
    EXPECT_EQ(shown_quoted(c.in), "\"" + c.out + "\"");
    EXPECT_EQ(escape_control_characters(c.in), c.out);
    EXPECT_EQ(json_quote(c.in), "\"" + c.in + "\"");
  }
}

// `cp` as UTF-8.
std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// Invisible characters picked from the Unicode standard by their names and
// properties (Default_Ignorable_Code_Point, Bidi_Control), of every UTF-8
// length, each escaped, and characters beside them that are not.
TEST(ShownValueTest, EscapesTheStandardsInvisibleCharacters) {
  const struct {
    char32_t cp;
    const char* escaped;  // nullptr: shown as it is
  } cases[] = {
      {0x00ad, "\\u00ad"},          // SOFT HYPHEN
      {0x034f, "\\u034f"},          // COMBINING GRAPHEME JOINER
      {0x061c, "\\u061c"},          // ARABIC LETTER MARK (Bidi_Control)
      {0x115f, "\\u115f"},          // HANGUL CHOSEONG FILLER
      {0x17b4, "\\u17b4"},          // KHMER VOWEL INHERENT AQ
      {0x180e, "\\u180e"},          // MONGOLIAN VOWEL SEPARATOR
      {0x2060, "\\u2060"},          // WORD JOINER
      {0x2061, "\\u2061"},          // FUNCTION APPLICATION
      {0x2062, "\\u2062"},          // INVISIBLE TIMES
      {0x2063, "\\u2063"},          // INVISIBLE SEPARATOR
      {0x2064, "\\u2064"},          // INVISIBLE PLUS
      {0x2065, "\\u2065"},          // reserved, default ignorable
      {0x206a, "\\u206a"},          // INHIBIT SYMMETRIC SWAPPING
      {0x206f, "\\u206f"},          // NOMINAL DIGIT SHAPES
      {0x3164, "\\u3164"},          // HANGUL FILLER
      {0xfe00, "\\ufe00"},          // VARIATION SELECTOR-1
      {0xfe0f, "\\ufe0f"},          // VARIATION SELECTOR-16
      {0xffa0, "\\uffa0"},          // HALFWIDTH HANGUL FILLER
      {0xfff0, "\\ufff0"},          // reserved, default ignorable
      {0x1bca0, "\\ud82f\\udca0"},  // SHORTHAND FORMAT LETTER OVERLAP
      {0x1d173, "\\ud834\\udd73"},  // MUSICAL SYMBOL BEGIN BEAM
      {0xe0001, "\\udb40\\udc01"},  // LANGUAGE TAG
      {0xe007f, "\\udb40\\udc7f"},  // CANCEL TAG
      {0xe0100, "\\udb40\\udd00"},  // VARIATION SELECTOR-17
      {0xe0fff, "\\udb43\\udfff"},  // last default ignorable
      {0x00ac, nullptr},            // NOT SIGN
      {0x00ae, nullptr},            // REGISTERED SIGN
      {0x061b, nullptr},            // ARABIC SEMICOLON
      {0x061d, nullptr},            // ARABIC END OF TEXT MARK
      {0x205f, nullptr},            // MEDIUM MATHEMATICAL SPACE
      {0x2070, nullptr},            // SUPERSCRIPT ZERO
      {0xfe10, nullptr},            // PRESENTATION FORM FOR VERTICAL COMMA
      {0xfff9, nullptr},            // INTERLINEAR ANNOTATION ANCHOR
      {0x1d172, nullptr},           // MUSICAL SYMBOL COMBINING FLAG-5
      {0x1f600, nullptr},           // GRINNING FACE
      {0xe1000, nullptr},           // past the tag and selector block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<uint32_t>(c.cp));
    const std::string in = "a" + utf8(c.cp) + "b";
    const std::string out = c.escaped ? "a" + std::string(c.escaped) + "b" : in;
    EXPECT_EQ(shown_value(in), out);
    EXPECT_EQ(escape_control_characters(in), out);
    EXPECT_EQ(json_quote(in), "\"" + in + "\"");
  }
}

// The code points listed under `property` in one of the standard's data
// files (lines "XXXX[..YYYY] ; Property # ..."); none when it is missing.
std::optional<std::set<char32_t>> code_points_of(const std::string& file,
                                                 const std::string& property) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::set<char32_t> out;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    const size_t semi = line.find(';');
    if (semi == std::string::npos) continue;
    std::string name = line.substr(semi + 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name != property) continue;
    const std::string range = line.substr(0, semi);
    const size_t dots = range.find("..");
    const auto first = static_cast<char32_t>(std::stoul(range.substr(0, dots), nullptr, 16));
    const auto last = dots == std::string::npos
                          ? first
                          : static_cast<char32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
    for (char32_t cp = first; cp <= last; ++cp) out.insert(cp);
  }
  return out;
}

// Every code point above U+007F against the standard's own data (Debian's
// unicode-data): escaped exactly when it is a C1 control, a line or
// paragraph separator, Default_Ignorable_Code_Point or Bidi_Control.
TEST(ShownValueTest, EscapesExactlyTheStandardsSets) {
  const std::string dir = "/usr/share/unicode/";
  auto ignorable =
      code_points_of(dir + "DerivedCoreProperties.txt", "Default_Ignorable_Code_Point");
  auto bidi = code_points_of(dir + "PropList.txt", "Bidi_Control");
  if (!ignorable || !bidi) GTEST_SKIP() << "the Unicode data files are not in " << dir;
  ASSERT_GT(ignorable->size(), 4000u);
  ASSERT_EQ(bidi->size(), 12u);
  size_t wrong = 0;
  for (char32_t cp = 0x80; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const bool want =
        cp <= 0x9f || cp == 0x2028 || cp == 0x2029 || ignorable->contains(cp) || bidi->contains(cp);
    const std::string in = utf8(cp);
    const bool got = escape_control_characters(in) != in;
    EXPECT_EQ(got, want) << std::hex << "U+" << static_cast<uint32_t>(cp);
    if (got != want && ++wrong > 10) break;  // enough to see what is wrong
  }
}

}  // namespace
}  // namespace quarvelle
