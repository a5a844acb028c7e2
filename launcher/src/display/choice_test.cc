/*
 * Pins the JSON form of a display choice in both directions. Accepted texts go through
 * read_choice, read_window_mode or read_optional_choice and are compared as values; rejected texts
 * are compared by their full error message, position included. The output of write_choice is
 * compared character by character, so a change in field order or spacing shows up here.
 */
#include "launcher/src/display/choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace launcher {
namespace {

using quarvelle::JsonStyle;
using quarvelle::parse_json;

// Initialised in the order id, index, mode, size, which is also the element order of the array
// form. The first and the last test compare against it.
const Choice kWindowed{"3", 1, WindowMode::kWindowed, {1280, 720}};

TEST(ChoiceTest, ObjectAndArrayFormsReadAlikeAndWriteTheObjectForm) {
  // Four spellings of one choice: the plain object, the array with its fixed order, an object with
  // its fields reversed and the mode as a one-key map, and an object with unknown fields, nested
  // ones included, which the reader skips.
  for (const char* text : {
           R"({"screenId": "3", "screenIndex": 1, "mode": "windowed", "size": [1280, 720]})",
           R"(["3", 1, "windowed", [1280, 720]])",
           R"({"size": [1280, 720], "mode": {"windowed": null}, "screenIndex": 1,
               "screenId": "3"})",
           R"({"screenId": "3", "extra": {"a": [1, {"b": null}]}, "screenIndex": 1,
               "mode": "windowed", "size": [1280, 720], "more": [[]]})",
       }) {
    SCOPED_TRACE(text);
    auto choice = read_choice(std::string_view(text));
    ASSERT_TRUE(choice.ok()) << choice.error().message;
    EXPECT_EQ(*choice, kWindowed);
    // Whatever the spelling read, writing gives one text: the mode as a plain string, no spaces
    // and none of the unknown fields.
    EXPECT_EQ(write_choice(*choice),
              R"({"screenId":"3","screenIndex":1,"mode":"windowed","size":[1280,720]})");
  }
}

TEST(ChoiceTest, PrettyFormIndentsTwoSpacesWithEachSizeOnItsOwnLine) {
  // Edge values in one record: quotes in the id that must be escaped, a negative index, the
  // largest 32-bit unsigned width (2^32 - 1) and a zero height.
  Choice c{"uuid-\"a\"", -1, WindowMode::kFullscreen, {4294967295u, 0}};
  EXPECT_EQ(write_choice(c, JsonStyle::kPretty),
            "{\n"
            "  \"screenId\": \"uuid-\\\"a\\\"\",\n"
            "  \"screenIndex\": -1,\n"
            "  \"mode\": \"fullscreen\",\n"
            "  \"size\": [\n"
            "    4294967295,\n"
            "    0\n"
            "  ]\n"
            "}");
  // The pretty text must read back to the same value, so escaping and line breaks lose nothing.
  auto back = read_choice(write_choice(c, JsonStyle::kPretty));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

TEST(ChoiceTest, ModeNames) {
  struct Case {
    const char* json;
    WindowMode mode;
  };
  // A mode may be a bare string or a map whose one key is the name and whose value is null; both
  // spellings must give the same enumerator.
  for (const Case& c : {Case{R"("borderless")", WindowMode::kBorderless},
                        Case{R"("fullscreen")", WindowMode::kFullscreen},
                        Case{R"("windowed")", WindowMode::kWindowed},
                        Case{R"({"fullscreen": null})", WindowMode::kFullscreen},
                        Case{R"({"borderless":null})", WindowMode::kBorderless}}) {
    SCOPED_TRACE(c.json);
    auto value = parse_json(c.json);
    ASSERT_TRUE(value.ok());
    auto mode = read_window_mode(*value);
    ASSERT_TRUE(mode.ok()) << mode.error().message;
    EXPECT_EQ(*mode, c.mode);
  }
  EXPECT_EQ(window_mode_name(WindowMode::kBorderless), "borderless");
  EXPECT_EQ(window_mode_name(WindowMode::kFullscreen), "fullscreen");
  EXPECT_EQ(window_mode_name(WindowMode::kWindowed), "windowed");
}

TEST(ChoiceTest, RejectedForms) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Columns count from 1 and name the last character of the offending token: in the first row the
  // mode starts at column 10 and its closing quote is at 19. Wrong lengths and missing fields are
  // reported at the closing bracket, so the empty map that opens at 10 gives column 11.
  const Case cases[] = {
      // The mode.
      {R"(["3", 1, "Windowed", [1, 1]])",
       "unknown variant `Windowed`, expected one of `borderless`, `fullscreen`, `windowed` "
       "at line 1 column 19"},
      {R"(["3", 1, "maximised", [1, 1]])",
       "unknown variant `maximised`, expected one of `borderless`, `fullscreen`, `windowed` "
       "at line 1 column 20"},
      {R"(["3", 1, {"Fullscreen": null}, [1, 1]])",
       "unknown variant `Fullscreen`, expected one of `borderless`, `fullscreen`, `windowed` "
       "at line 1 column 22"},
      {R"(["3", 1, {"fullscreen": 1}, [1, 1]])",
       "invalid type: integer `1`, expected unit at line 1 column 25"},
      {R"(["3", 1, {"fullscreen": null, "windowed": null}, [1, 1]])",
       "invalid length 2, expected enum WindowMode as a map with one key at line 1 column 47"},
      {R"(["3", 1, {}, [1, 1]])",
       "invalid length 0, expected enum WindowMode as a map with one key at line 1 column 11"},
      {R"(["3", 1, 2, [1, 1]])",
       "invalid type: integer `2`, expected enum WindowMode at line 1 column 10"},
      {R"(["3", 1, null, [1, 1]])",
       "invalid type: null, expected enum WindowMode at line 1 column 13"},
      // The size.
      {R"(["3", 1, "windowed", [1, 2, 3]])",
       "invalid length 3, expected an array of length 2 at line 1 column 30"},
      {R"(["3", 1, "windowed", [1]])",
       "invalid length 1, expected an array of length 2 at line 1 column 24"},
      {R"(["3", 1, "windowed", [-1, 2]])",
       "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"(["3", 1, "windowed", [4294967296, 2]])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"(["3", 1, "windowed", [1.5, 2]])",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 25"},
      {R"(["3", 1, "windowed", "1280x720"])",
       "invalid type: string \"1280x720\", expected an array of length 2 at line 1 column 31"},
      // The screen.
      {R"(["3", 2147483648, "windowed", [1, 1]])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 16"},
      {R"(["3", -2147483649, "windowed", [1, 1]])",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 17"},
      {R"(["3", "1", "windowed", [1, 1]])",
       "invalid type: string \"1\", expected i32 at line 1 column 9"},
      {R"([3, 1, "windowed", [1, 1]])",
       "invalid type: integer `3`, expected a string at line 1 column 2"},
      // The record.
      {R"({"screenId": "3", "screenId": "4", "screenIndex": 1, "mode": "windowed", "size": [1, 1]})",
       "duplicate field `screenId` at line 1 column 28"},
      {R"({"screenId": "3", "screenIndex": 1, "size": [1, 1]})",
       "missing field `mode` at line 1 column 51"},
      {R"({"size": [1, 1], "mode": "windowed"})", "missing field `screenId` at line 1 column 36"},
      {R"(["3", 1, "windowed"])",
       "invalid length 3, expected struct Choice with 4 elements at line 1 column 20"},
      {R"(["3", 1, "windowed", [1, 1], null])",
       "invalid length 5, expected struct Choice with 4 elements at line 1 column 34"},
      {R"("windowed")",
       "invalid type: string \"windowed\", expected struct Choice at line 1 column 10"},
      {R"(null)", "invalid type: null, expected struct Choice at line 1 column 4"},
      {R"(7)", "invalid type: integer `7`, expected struct Choice at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto choice = read_choice(std::string_view(c.json));
    ASSERT_FALSE(choice.ok());
    EXPECT_EQ(choice.error().message, c.error);
  }
}

TEST(ChoiceTest, ScreenIndexLimitsRead) {
  // The two ends of the 32-bit range must read, while the rejected rows above go one past them:
  // 2147483648 and -2147483649.
  for (int32_t index : {-1, INT32_MIN, INT32_MAX}) {
    std::string json = R"(["3", )" + std::to_string(index) + R"(, "borderless", [0, 4294967295]])";
    auto choice = read_choice(std::string_view(json));
    ASSERT_TRUE(choice.ok()) << choice.error().message;
    EXPECT_EQ(choice->screen_index, index);
    EXPECT_EQ(choice->size, (PixelSize{0, 4294967295u}));
  }
}

TEST(ChoiceTest, OptionalChoice) {
  auto null = parse_json("null");
  ASSERT_TRUE(null.ok());
  auto none = read_optional_choice(*null);
  ASSERT_TRUE(none.ok());
  // Two layers: the result is ok because null is a valid answer, and the optional inside it is
  // empty.
  EXPECT_FALSE(none->has_value());

  auto value = parse_json(R"(["3", 1, "windowed", [1280, 720]])");
  ASSERT_TRUE(value.ok());
  auto some = read_optional_choice(*value);
  ASSERT_TRUE(some.ok());
  // Comparing an optional with a Choice is false when the optional is empty, so this also proves
  // that a value is there.
  EXPECT_EQ(*some, kWindowed);

  // A broken choice is an error and must not pass for no choice: three elements instead of four.
  auto bad = parse_json(R"(["3", 1, "windowed"])");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(read_optional_choice(*bad).ok());
}

}  // namespace
}  // namespace launcher
