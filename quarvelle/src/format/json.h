// The strict JSON reader of the launcher (the writer is json_writer.h, the
// record rules record.h).
//
// Reading (RFC 8259, nothing more): one value, then only white space (space,
// tab, line feed, carriage return); no comments, trailing commas, leading
// zeros, NaN or byte-order mark. Strings must be valid UTF-8 (no overlong
// forms, no encoded surrogates); \u escapes must pair their surrogates;
// control characters below 0x20 must be escaped. Numbers are kept as their
// exact lexeme so that u64 fields are read without rounding. Nesting of
// arrays and objects is limited to kMaxJsonDepth levels: records carry
// values they skip or keep unread, and untrusted texts (a channel envelope)
// are read before their signature is checked. Memory grows only with the
// text actually read, never from a count found in it.
//
// Object members keep their order and their repeats: the record layer
// (record.h) decides which repeats are errors.
//
// Every error message ends with " at line L column C": L counts line feeds
// from 1, C is the 1-based byte column of the byte the reader stopped at
// (0 when the failure is at the very start of a line, e.g. an empty text).
//
// Thread: value types and pure functions.
#ifndef QUARVELLE_FORMAT_JSON_H_
#define QUARVELLE_FORMAT_JSON_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/result.h"

namespace quarvelle {

// Arrays and objects nested deeper than this fail to read.
inline constexpr int kMaxJsonDepth = 128;

// A reader's failure: the full message, position included.
struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <typename T>
using JsonResult = Expected<T, JsonError>;

// A position in the text: 1-based line and column (column counts bytes).
struct JsonPos {
  uint32_t line = 1;
  uint32_t column = 0;
  friend bool operator==(const JsonPos&, const JsonPos&) = default;
};

// "<what> at line L column C".
JsonError json_error(std::string_view what, JsonPos pos);

class JsonValue {
 public:
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;  // null
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue number(std::string lexeme);  // must be a valid JSON number lexeme
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue object(std::vector<Member> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool as_bool() const { return bool_; }
  // The number's lexeme or the string's decoded bytes.
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // The first member named `key`, or nullptr (also for a value that is not
  // an object).
  const JsonValue* find(std::string_view key) const;

  // Where the value ended in the text it was read from (for error messages).
  JsonPos end() const { return end_; }
  void set_end(JsonPos pos) { end_ = pos; }
  // For the value of an object member: where the member's name ended (the
  // closing quote), for "duplicate" messages.
  JsonPos key_end() const { return key_end_; }
  void set_key_end(JsonPos pos) { key_end_ = pos; }

  // Structural equality; positions are ignored, numbers compare by lexeme.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  JsonPos end_;
  JsonPos key_end_;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Parses one JSON text.
JsonResult<JsonValue> parse_json(std::string_view text);

}  // namespace quarvelle

#endif  // QUARVELLE_FORMAT_JSON_H_
