/*
 * Runs the record layer over small records declared here and over bare field types. Reading tests
 * are tables of JSON texts, each with the value wanted or the full error message, and check() puts
 * every row through read_record. Since messages are compared whole, a change of wording, of the
 * order of checks or of a reported column breaks rows here. The last test goes the other way: it
 * writes records, compares the exact text and reads two of them back.
 */
#include "quarvelle/src/format/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvelle {

// Records of the shapes the launcher uses, declared the way its modules do.
struct Item {
  std::string name;
  uint64_t count = 0;
  // The optional type alone makes this field optional, so absent and null both read as none.
  std::optional<std::string> note;
  // check() compares records with ==, so every member type needs its own operator==.
  friend bool operator==(const Item&, const Item&) = default;
};

// Read from arrays only, because its declaration sets kTuple.
struct Triple {
  std::string id;
  uint64_t a = 0;
  uint64_t b = 0;
  friend bool operator==(const Triple&, const Triple&) = default;
};

enum class Mode { kBorderless, kFullscreen, kWindowed };

// Appears both on its own and nested in Prefs, where it is read from an object as well as from an
// array.
struct Pick {
  std::string screen_id;
  int32_t screen_index = 0;
  Mode mode = Mode::kBorderless;
  std::array<uint32_t, 2> size{};
  friend bool operator==(const Pick&, const Pick&) = default;
};

struct Prefs {
  std::string dir;
  std::string channel;
  // The default that stays when the key is absent, since the field is declared with
  // json_field_or_default.
  bool chosen = false;
  std::optional<std::string> store;
  std::optional<Pick> display;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// A single map field. Messages call this record File, after its kName, not KeyFile.
struct KeyFile {
  std::map<std::string, std::string> keys;
  friend bool operator==(const KeyFile&, const KeyFile&) = default;
};

struct Holder {
  std::vector<Item> items;
  friend bool operator==(const Holder&, const Holder&) = default;
};

// The record for the writing test: lists, pairs, a nested record, a map, a free value, tuple
// records, an enum and a fixed array side by side, so that one text shows how their layouts nest.
struct Mixed {
  std::string schema;
  std::vector<std::string> moves;
  std::vector<std::pair<std::string, bool>> chmod;
  Item item;
  // Left unset by the writing test, so its key must not appear in the output.
  std::optional<std::string> absent;
  std::map<std::string, uint64_t> counts;
  // Not an optional: the key is required when reading, and a null counts as its value.
  JsonValue any;
  std::vector<Triple> triples;
  Mode mode = Mode::kBorderless;
  std::array<uint32_t, 2> size{};
  int32_t index = 0;
  friend bool operator==(const Mixed&, const Mixed&) = default;
};

// The specialisations stand directly in quarvelle, since C++ does not allow a template to be
// specialised from inside a nested unnamed namespace. They must also come before the first use of
// read_record or write_record with their type.
template <>
struct JsonRecord<Item> {
  static constexpr std::string_view kName = "Item";
  // The order matters three times: it is the order of the array form, of the written members and
  // of the search for a missing field. Two required fields before one optional give a shortest
  // array of 2 values and a longest of 3.
  static constexpr auto kFields =
      std::make_tuple(json_field("name", &Item::name), json_field("count", &Item::count),
                      json_field("note", &Item::note));
};

template <>
struct JsonRecord<Triple> {
  static constexpr std::string_view kName = "Triple";
  // Without this member the codec takes the object form as well; the other records here simply
  // leave it out.
  static constexpr bool kTuple = true;
  static constexpr auto kFields = std::make_tuple(
      json_field("id", &Triple::id), json_field("a", &Triple::a), json_field("b", &Triple::b));
};

template <>
struct JsonEnum<Mode> {
  static constexpr std::string_view kName = "Mode";
  // The message for an unknown name lists the names in this order, so reordering the entries
  // changes the expected texts below.
  static constexpr std::array kValues = {
      std::pair{std::string_view("borderless"), Mode::kBorderless},
      std::pair{std::string_view("fullscreen"), Mode::kFullscreen},
      std::pair{std::string_view("windowed"), Mode::kWindowed},
  };
};

template <>
struct JsonRecord<Pick> {
  static constexpr std::string_view kName = "Pick";
  // The JSON keys are spelled apart from the members (screenId for screen_id); reading, writing
  // and messages use the key.
  static constexpr auto kFields = std::make_tuple(
      json_field("screenId", &Pick::screen_id), json_field("screenIndex", &Pick::screen_index),
      json_field("mode", &Pick::mode), json_field("size", &Pick::size));
};

template <>
struct JsonRecord<Prefs> {
  static constexpr std::string_view kName = "Prefs";
  // The defaulted field and the two optionals come last, so an array may stop after channel: the
  // shortest length is 2 of 5. A required field added at the end would raise it to 6 and break the
  // short rows.
  static constexpr auto kFields =
      std::make_tuple(json_field("dir", &Prefs::dir), json_field("channel", &Prefs::channel),
                      json_field_or_default("chosen", &Prefs::chosen),
                      json_field("store", &Prefs::store), json_field("display", &Prefs::display));
};

template <>
struct JsonRecord<KeyFile> {
  static constexpr std::string_view kName = "File";
  static constexpr auto kFields = std::make_tuple(json_field("keys", &KeyFile::keys));
};

template <>
struct JsonRecord<Holder> {
  static constexpr std::string_view kName = "Holder";
  static constexpr auto kFields = std::make_tuple(json_field("items", &Holder::items));
};

template <>
struct JsonRecord<Mixed> {
  static constexpr std::string_view kName = "Mixed";
  static constexpr auto kFields =
      std::make_tuple(json_field("schema", &Mixed::schema), json_field("moves", &Mixed::moves),
                      json_field("chmod", &Mixed::chmod), json_field("item", &Mixed::item),
                      json_field("absent", &Mixed::absent), json_field("counts", &Mixed::counts),
                      json_field("any", &Mixed::any), json_field("triples", &Mixed::triples),
                      json_field("mode", &Mixed::mode), json_field("size", &Mixed::size),
                      json_field("index", &Mixed::index));
};

namespace {

// One reading: the value wanted, or (want empty) the exact message.
template <typename T>
struct Case {
  std::string text;
  // An engaged want means success. In a row, {} in this place leaves it empty and makes the row an
  // error case.
  std::optional<T> want;
  std::string error = {};
};

template <typename T>
void check(const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    // Names the failing row in the output; the cut keeps the 400-digit row readable.
    SCOPED_TRACE(c.text.substr(0, 80));
    JsonResult<T> r = read_record<T>(c.text);
    if (c.want) {
      // Guards *r below. A failed ASSERT returns from check(), so the remaining rows of this table
      // are skipped, though the test goes on to its next table.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(*r == *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // Compares the whole message, with its line and column.
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Columns count from 1, and a repeated key is reported at its closing quote: in the first
// duplicate row the second "name" fills columns 13 to 18, hence 18. A null note still marks the
// key as seen, so a second note is a duplicate. Where two problems compete, the one met first
// wins: the bad value at column 9 hides the repeated name after it, and -1 is reported before the
// absent name.
TEST(RecordTest, ObjectForm) {
  check<Item>({
      {R"({"name":"a","count":1})", Item{"a", 1, {}}},
      {R"({"count":1,"name":"a","note":null})", Item{"a", 1, {}}},
      {R"({"note":"n","count":1,"name":"a"})", Item{"a", 1, "n"}},
      // Unknown keys are skipped whatever their value, also when repeated.
      {R"({"name":"a","x":{"deep":[1,{"y":null}]},"x":2,"count":3})", Item{"a", 3, {}}},
      {R"({"name":"a","name":"b","count":1})", {}, "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":1,"note":null,"note":"n"})",
       {},
       "duplicate field `note` at line 1 column 40"},
      {R"({"name":"a"})", {}, "missing field `count` at line 1 column 12"},
      {R"({})", {}, "missing field `name` at line 1 column 2"},
      {R"({"count":1})", {}, "missing field `name` at line 1 column 11"},
      {"{\n  \"name\": \"a\"\n}", {}, "missing field `count` at line 3 column 1"},
      {R"({"name":5,"count":1})",
       {},
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":"7"})",
       {},
       "invalid type: string \"7\", expected u64 at line 1 column 23"},
      {R"({"name":"a","count":1,"note":5})",
       {},
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      // Problems are met in text order.
      {R"({"name":1,"name":2})",
       {},
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"count":-1})", {}, "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      // Syntax comes first: the record is judged only when the text is JSON.
      {R"({"name":5,"count":1,})", {}, "trailing comma at line 1 column 21"},
  });
}

// Elements are read before the length is judged. [null,1] therefore fails on the null, while the
// four-value row reads its three fields and then fails at the bracket in column 14. The length
// message names the full count of 3 even though 2 values are enough, as the first row shows.
TEST(RecordTest, ArrayFormAndOtherValues) {
  check<Item>({
      {R"(["a",1])", Item{"a", 1, {}}},
      {R"(["a",1,null])", Item{"a", 1, {}}},
      {R"(["a",1,"n"])", Item{"a", 1, "n"}},
      {R"(["a"])", {}, "invalid length 1, expected struct Item with 3 elements at line 1 column 5"},
      {R"([])", {}, "invalid length 0, expected struct Item with 3 elements at line 1 column 2"},
      {R"(["a",1,null,4])",
       {},
       "invalid length 4, expected struct Item with 3 elements at line 1 column 14"},
      {R"([null,1])", {}, "invalid type: null, expected a string at line 1 column 5"},
      {R"(["a",null])", {}, "invalid type: null, expected u64 at line 1 column 9"},
      {R"("a")", {}, "invalid type: string \"a\", expected struct Item at line 1 column 3"},
      {R"(null)", {}, "invalid type: null, expected struct Item at line 1 column 4"},
      {R"(5)", {}, "invalid type: integer `5`, expected struct Item at line 1 column 1"},
      {R"(true)", {}, "invalid type: boolean `true`, expected struct Item at line 1 column 4"},
      {R"(-1.5e2)",
       {},
       "invalid type: floating point `-1.5e2`, expected struct Item at line 1 column 6"},
  });
}

TEST(RecordTest, NestedRecordsReportTheirOwnPositions) {
  check<Holder>({
      {R"({"items":[{"name":"a","count":1},["b",2]]})",
       Holder{{Item{"a", 1, {}}, Item{"b", 2, {}}}}},
      {R"({"items":[{"name":"a","count":1},{"name":"b"}]})",
       {},
       "missing field `count` at line 1 column 45"},
      {"{\"items\":[\n[\"a\",\n true]]}",
       {},
       "invalid type: boolean `true`, expected u64 at line 3 column 5"},
      {R"({"items":{}})", {}, "invalid type: map, expected a sequence at line 1 column 11"},
  });
}

// All three fields are required, so the shortest and longest lengths are both 3. An object with
// the right keys is still refused, as a wrong type and at its closing brace.
TEST(RecordTest, TupleRecordsReadOnlyFromArraysOfTheirLength) {
  check<Triple>({
      {R"(["x",1,2])", Triple{"x", 1, 2}},
      {R"({"id":"x","a":1,"b":2})",
       {},
       "invalid type: map, expected tuple struct Triple at line 1 column 22"},
      {R"(["x",1])",
       {},
       "invalid length 2, expected tuple struct Triple with 3 elements at line 1 column 7"},
      {R"(["x",1,2,3])",
       {},
       "invalid length 4, expected tuple struct Triple with 3 elements at line 1 column 11"},
      {R"("x")", {}, "invalid type: string \"x\", expected tuple struct Triple at line 1 column 3"},
  });
}

// Unknown keys of a record may repeat, but the names in a map may not. Names are compared after
// decoding, and the message escapes them again, while the column counts the bytes of the source:
// the second "a\n" takes five bytes and ends at column 24. With one field the message says "1
// element", in the singular.
TEST(RecordTest, OneFieldRecordsAndMaps) {
  check<KeyFile>({
      {R"({"keys":{}})", KeyFile{}},
      {R"({"note":[1,{"a":2}],"keys":{"b":"1","a":"2"}})", KeyFile{{{"a", "2"}, {"b", "1"}}}},
      {R"([{"a":"x"}])", KeyFile{{{"a", "x"}}}},
      {R"([])", {}, "invalid length 0, expected struct File with 1 element at line 1 column 2"},
      {R"({"note":"x"})", {}, "missing field `keys` at line 1 column 12"},
      {R"({"keys":{"a":"1","a":"2"}})", {}, "duplicate key `a` at line 1 column 20"},
      {R"({"keys":{"a\n":"1","a\n":"2"}})", {}, "duplicate key `a\\n` at line 1 column 24"},
      {R"({"keys":{"a":1}})",
       {},
       "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"keys":[]})", {}, "invalid type: sequence, expected a map at line 1 column 10"},
  });
}

TEST(RecordTest, UnsignedIntegers) {
  // Far more digits than 64 bits hold. The message shows the first 64 and then dots, but the
  // column is still the real end, 400.
  const std::string big(400, '9');
  // The rows step over the upper limit by one: ...615 is read and ...616 is refused by the
  // overflow test on its last digit. Any sign is refused, even in -0, and that is an invalid
  // value, whereas a fraction or exponent is an invalid type. White space around the number
  // belongs to the text, not to the lexeme.
  check<uint64_t>({
      {"0", 0},
      {" 7 ", 7},
      {"18446744073709551615", UINT64_MAX},
      {"-1", {}, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", {}, "invalid value: integer `-0`, expected u64 at line 1 column 2"},
      {"1.5", {}, "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e3", {}, "invalid type: floating point `1e3`, expected u64 at line 1 column 3"},
      {"1E3", {}, "invalid type: floating point `1E3`, expected u64 at line 1 column 3"},
      {"1.0", {}, "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"\"7\"", {}, "invalid type: string \"7\", expected u64 at line 1 column 3"},
      {"null", {}, "invalid type: null, expected u64 at line 1 column 4"},
      {"18446744073709551616",
       {},
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"99999999999999999999",
       {},
       "invalid value: integer `99999999999999999999`, expected u64 at line 1 column 20"},
      {big,
       {},
       "invalid value: integer `" + std::string(64, '9') +
           "...`, expected u64 at line 1 column 400"},
  });
  // 4294967296 fits in the 64-bit magnitude, so here it is the comparison with max that refuses
  // it.
  check<uint32_t>({
      {"4294967295", UINT32_MAX},
      {"4294967296", {}, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", {}, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
  });
}

TEST(RecordTest, SignedIntegers) {
  // Unlike the unsigned types, -0 is read, as 0. The lower limit lies one further from zero than
  // the upper: 2147483648 fails without a sign and passes with one.
  check<int32_t>({
      {"-1", -1},
      {"-0", 0},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"2147483648", {}, "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", {}, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"1.0", {}, "invalid type: floating point `1.0`, expected i32 at line 1 column 3"},
      {"\"1\"", {}, "invalid type: string \"1\", expected i32 at line 1 column 3"},
  });
  // At this width the limits are those of int64_t itself. The magnitude 9223372036854775808 fits
  // in uint64_t, so the sign alone decides between INT64_MIN and an error.
  check<int64_t>({
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808",
       {},
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       {},
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
  });
}

TEST(RecordTest, TextsBooleansAndAnyValue) {
  const std::string long_text(100, 'a');
  // The expected text is given with its length, 3, because a plain literal would end at the
  // embedded zero byte and lose the b.
  check<std::string>({
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"1", {}, "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"[]", {}, "invalid type: sequence, expected a string at line 1 column 2"},
      {"{}", {}, "invalid type: map, expected a string at line 1 column 2"},
      {"false", {}, "invalid type: boolean `false`, expected a string at line 1 column 5"},
  });
  // Neither 1 nor the string "true" stands for a boolean.
  check<bool>({
      {"true", true},
      {"false", false},
      {"\"true\"", {}, "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {"1", {}, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"null", {}, "invalid type: null, expected a boolean at line 1 column 4"},
  });
  // A long string is cut to 64 characters with the dots after the closing quote, while for numbers
  // they stand inside the backticks. Column 102 is the 100 letters plus two quotes.
  check<uint64_t>({
      // Shown texts are escaped and shortened.
      {"\"a\\nb\"", {}, "invalid type: string \"a\\nb\", expected u64 at line 1 column 6"},
      {"\"" + long_text + "\"",
       {},
       "invalid type: string \"" + std::string(64, 'a') +
           "\"..., expected u64 at line 1 column 102"},
  });
  // Null is read as a value like any other here, not as an absent one.
  check<JsonValue>({
      {"null", JsonValue::null()},
      {"[1,{\"a\":\"b\"}]", JsonValue::array({JsonValue::number("1"),
                                              JsonValue::object({{"a", JsonValue::string("b")}})})},
  });
  // Here want is an optional of an optional, so the first row spells out the empty inner one; a
  // bare {} would leave the outer one empty and expect an error. Errors name the inner type, u64.
  check<std::optional<uint64_t>>({
      {"null", std::optional<uint64_t>()},
      {"3", std::optional<uint64_t>(3)},
      {"\"3\"", {}, "invalid type: string \"3\", expected u64 at line 1 column 3"},
  });
}

TEST(RecordTest, ListsFixedArraysAndPairs) {
  // Reading stops at the first element that fails, and the element's own message is passed on
  // unchanged.
  check<std::vector<uint64_t>>({
      {"[]", std::vector<uint64_t>{}},
      {"[1,2]", std::vector<uint64_t>{1, 2}},
      {"{}", {}, "invalid type: map, expected a sequence at line 1 column 2"},
      {"[1,\"x\"]", {}, "invalid type: string \"x\", expected u64 at line 1 column 6"},
  });
  // At most two elements are read into the array before the length is compared, so a third value
  // is never stored. The length is reported at the closing bracket, a bad element at its own end.
  check<std::array<uint32_t, 2>>({
      {"[1280,720]", std::array<uint32_t, 2>{1280, 720}},
      {"[1]", {}, "invalid length 1, expected an array of length 2 at line 1 column 3"},
      {"[1,2,3]", {}, "invalid length 3, expected an array of length 2 at line 1 column 7"},
      {"[-1,2]", {}, "invalid value: integer `-1`, expected u32 at line 1 column 3"},
      {"{}", {}, "invalid type: map, expected an array of length 2 at line 1 column 2"},
  });
  using PathFlag = std::pair<std::string, bool>;
  // The two places have their own types: in ["a",0] the first is accepted and the 0 then fails as
  // a boolean, at column 6.
  check<PathFlag>({
      {"[\"a\",true]", PathFlag{"a", true}},
      {"[\"a\"]", {}, "invalid length 1, expected a tuple of size 2 at line 1 column 5"},
      {"[\"a\",true,1]", {}, "invalid length 3, expected a tuple of size 2 at line 1 column 12"},
      {"[1,true]", {}, "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[\"a\",0]", {}, "invalid type: integer `0`, expected a boolean at line 1 column 6"},
      {"\"a\"", {}, "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 3"},
  });
}

TEST(RecordTest, EnumsFromNamesOrOneKeyObjects) {
  // Names match by exact case. An unknown name is reported at its closing quote, which is column
  // 10 as a plain string and 11 as a key, one byte later for the brace. In the object form the
  // number of keys is checked first, then the name, then the null, so {"fullscreen":1} gets past
  // its name and fails on the 1.
  check<Mode>({
      {"\"windowed\"", Mode::kWindowed},
      {"\"borderless\"", Mode::kBorderless},
      {"{\"fullscreen\":null}", Mode::kFullscreen},
      {"\"Windowed\"",
       {},
       "unknown variant `Windowed`, expected one of `borderless`, `fullscreen`, `windowed` at line "
       "1 column 10"},
      {"{\"Windowed\":null}",
       {},
       "unknown variant `Windowed`, expected one of `borderless`, `fullscreen`, `windowed` at line "
       "1 column 11"},
      {"{\"fullscreen\":1}", {}, "invalid type: integer `1`, expected unit at line 1 column 15"},
      {"{\"windowed\":null,\"borderless\":null}",
       {},
       "invalid length 2, expected enum Mode as a map with one key at line 1 column 35"},
      {"{}", {}, "invalid length 0, expected enum Mode as a map with one key at line 1 column 2"},
      {"1", {}, "invalid type: integer `1`, expected enum Mode at line 1 column 1"},
  });
}

TEST(RecordTest, DefaultedAndOptionalFields) {
  const Pick pick{"3", 1, Mode::kWindowed, {1280, 720}};
  // A defaulted field may be absent, but a null there is a type error, since its member is a plain
  // bool; for store and display null means none. In the array form fields can be dropped from the
  // end only, so the row that gives a store must also write out the false before it. The last row
  // fails at the inner record's brace, column 52.
  check<Prefs>({
      {R"({"dir":"/x","channel":"stable"})", Prefs{"/x", "stable", false, {}, {}}},
      {R"({"dir":"/x","channel":"b","chosen":true,"store":null,"display":null})",
       Prefs{"/x", "b", true, {}, {}}},
      {R"({"dir":"/x","channel":"b","store":"","display":["3",1,"windowed",[1280,720]]})",
       Prefs{"/x", "b", false, "", pick}},
      {R"(["/x","stable"])", Prefs{"/x", "stable", false, {}, {}}},
      {R"(["/x","stable",true])", Prefs{"/x", "stable", true, {}, {}}},
      {R"(["/x","s",false,"u",{"screenId":"3","screenIndex":1,"mode":"windowed","size":[1280,720]}])",
       Prefs{"/x", "s", false, "u", pick}},
      {R"({"dir":"/x","channel":"s","chosen":null})",
       {},
       "invalid type: null, expected a boolean at line 1 column 39"},
      {R"(["/x",null])", {}, "invalid type: null, expected a string at line 1 column 10"},
      {R"(["/x"])",
       {},
       "invalid length 1, expected struct Prefs with 5 elements at line 1 column 6"},
      {R"(["/x","s",false,null,null,1])",
       {},
       "invalid length 6, expected struct Prefs with 5 elements at line 1 column 28"},
      {R"({"dir":"/x","channel":"s","display":{"screenId":"3"}})",
       {},
       "missing field `screenIndex` at line 1 column 52"},
  });
  // A negative index is accepted because the member is int32_t. The refused row is one above
  // INT32_MAX.
  check<Pick>({
      {R"({"screenId":"3","screenIndex":-1,"mode":"windowed","size":[1280,720]})",
       Pick{"3", -1, Mode::kWindowed, {1280, 720}}},
      {R"({"screenId":"3","screenIndex":2147483648,"mode":"windowed","size":[1,2]})",
       {},
       "invalid value: integer `2147483648`, expected i32 at line 1 column 40"},
  });
}

TEST(RecordTest, WritesFromTheDeclaration) {
  Mixed m;
  m.schema = "s/1";
  m.moves = {"a/b", "c"};
  m.chmod = {{"bin/x", true}};
  m.item = Item{"n", 7, "note"};
  // Inserted as b, a but written as a, b, because std::map keeps its names sorted. The large
  // number is UINT64_MAX, which must be written without loss.
  m.counts = {{"b", 2}, {"a", 18446744073709551615u}};
  m.any = JsonValue::object({{"k", JsonValue::array({})}});
  m.triples = {Triple{"id", 2, 1}};
  m.mode = Mode::kFullscreen;
  m.size = {1920, 1080};
  m.index = -2;
  // No style is given, so this is the pretty form; the expected text also fixes the order of
  // members to that of kFields.
  const std::string pretty = write_record(m);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"schema\": \"s/1\",\n"
            "  \"moves\": [\n"
            "    \"a/b\",\n"
            "    \"c\"\n"
            "  ],\n"
            "  \"chmod\": [\n"
            "    [\n"
            "      \"bin/x\",\n"
            "      true\n"
            "    ]\n"
            "  ],\n"
            "  \"item\": {\n"
            "    \"name\": \"n\",\n"
            "    \"count\": 7,\n"
            "    \"note\": \"note\"\n"
            "  },\n"
            "  \"counts\": {\n"
            "    \"a\": 18446744073709551615,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"any\": {\n"
            "    \"k\": []\n"
            "  },\n"
            "  \"triples\": [\n"
            "    [\n"
            "      \"id\",\n"
            "      2,\n"
            "      1\n"
            "    ]\n"
            "  ],\n"
            "  \"mode\": \"fullscreen\",\n"
            "  \"size\": [\n"
            "    1920,\n"
            "    1080\n"
            "  ],\n"
            "  \"index\": -2\n"
            "}");
  // Reading back works although the text has no "absent" key, as that field is optional and
  // becomes none again.
  JsonResult<Mixed> back = read_record<Mixed>(pretty);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(*back == m);

  // With nothing set, the two optionals vanish from the text, while any stays as null: leaving
  // that key out would make the record unreadable, since it is required.
  Mixed empty;
  EXPECT_EQ(write_record(empty, JsonStyle::kCompact),
            "{\"schema\":\"\",\"moves\":[],\"chmod\":[],\"item\":{\"name\":\"\",\"count\":0},"
            "\"counts\":{},\"any\":null,\"triples\":[],\"mode\":\"borderless\",\"size\":[0,0],"
            "\"index\":0}");
  // Written in the pretty style this time, so the defaults are read back from the other layout
  // than the one compared above.
  JsonResult<Mixed> empty_back = read_record<Mixed>(write_record(empty));
  ASSERT_TRUE(empty_back.ok()) << empty_back.error().message;
  EXPECT_TRUE(*empty_back == empty);

  // Pick is written as an object with its JSON keys, although Prefs can read the same record from
  // an array too.
  const Pick pick{"3", 1, Mode::kWindowed, {1280, 720}};
  EXPECT_EQ(write_record(pick, JsonStyle::kCompact),
            "{\"screenId\":\"3\",\"screenIndex\":1,\"mode\":\"windowed\",\"size\":[1280,720]}");
}

}  // namespace
}  // namespace quarvelle
