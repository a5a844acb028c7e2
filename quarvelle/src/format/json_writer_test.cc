/*
 * Checks the writer's exact text in both styles, then that the text survives parsing. One nested
 * value goes through value() for the two layout tests, while the scalar test calls single write
 * methods on fresh writers. The last test goes from text to value to text to value and compares
 * the two values, so the layout may change but the content may not.
 */
#include "quarvelle/src/format/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quarvelle/src/format/json.h"

namespace quarvelle {
namespace {

// Numbers are built from lexemes, so -2.5e3 must come out in that very spelling. The quote inside
// the name needs an escape, and empty containers stand beside filled ones to show both layouts.
JsonValue sample() {
  return JsonValue::object({
      {"name", JsonValue::string("a\"b")},
      {"list", JsonValue::array({JsonValue::number("1"), JsonValue::boolean(false),
                                 JsonValue::array({JsonValue::string("x"), JsonValue::null()})})},
      {"empty", JsonValue::array({})},
      {"none", JsonValue::object({})},
      {"inner", JsonValue::object({{"k", JsonValue::number("-2.5e3")}})},
  });
}

TEST(JsonWriterTest, PrettyFormUsesTwoSpacesAndNoFinalLineBreak) {
  JsonWriter w(JsonStyle::kPretty);
  w.value(sample());
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"name\": \"a\\\"b\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    false,\n"
            "    [\n"
            "      \"x\",\n"
            "      null\n"
            "    ]\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"inner\": {\n"
            "    \"k\": -2.5e3\n"
            "  }\n"
            "}");
}

TEST(JsonWriterTest, CompactFormHasNoWhiteSpace) {
  JsonWriter w(JsonStyle::kCompact);
  w.value(sample());
  EXPECT_EQ(w.text(),
            "{\"name\":\"a\\\"b\",\"list\":[1,false,[\"x\",null]],\"empty\":[],\"none\":{},"
            "\"inner\":{\"k\":-2.5e3}}");
}

// INT64_MIN has no positive int64_t counterpart, so a writer that negated it before printing would
// overflow.
TEST(JsonWriterTest, ScalarsAndNumbers) {
  const struct {
    void (*write)(JsonWriter&);
    const char* text;
  } cases[] = {
      {[](JsonWriter& w) { w.u64_value(UINT64_MAX); }, "18446744073709551615"},
      {[](JsonWriter& w) { w.u64_value(0); }, "0"},
      {[](JsonWriter& w) { w.i64_value(INT64_MIN); }, "-9223372036854775808"},
      {[](JsonWriter& w) { w.null_value(); }, "null"},
      {[](JsonWriter& w) { w.string_value(""); }, "\"\""},
  };
  for (const auto& c : cases) {
    // A new writer for each row keeps the compared text to that row's value alone.
    JsonWriter w;
    c.write(w);
    EXPECT_EQ(w.text(), c.text);
  }
}

TEST(JsonWriterTest, WrittenTextsReadBackEqual) {
  const char* texts[] = {
      "{\"a\":[1,2,{\"b\":null}],\"c\":\"\\u0001\\n\xc3\xa9\",\"d\":{},\"e\":[]}",
      "[[[[]]],{\"x\":{\"y\":[true,false,-0.5E-7]}}]",
      "\"only a string\"",
  };
  for (const char* text : texts) {
    JsonResult<JsonValue> v = parse_json(text);
    // A failed ASSERT leaves the test before *v is read.
    ASSERT_TRUE(v.ok());
    for (JsonStyle style : {JsonStyle::kPretty, JsonStyle::kCompact}) {
      JsonWriter w(style);
      w.value(*v);
      JsonResult<JsonValue> back = parse_json(w.text());
      ASSERT_TRUE(back.ok()) << w.text();
      EXPECT_TRUE(*back == *v) << w.text();
    }
  }
}

}  // namespace
}  // namespace quarvelle
