// The strict JSON reader and writer of the launcher.
//
// Reading: one value, then only white space; UTF-8 checked in strings (no
// lone surrogates in \u escapes); nesting limited to kMaxJsonDepth; numbers
// kept as their exact lexeme so that u64 fields are read without rounding.
// Object members keep their order and their repeats: the record layer
// (record.h) decides which repeats are errors. Every error message ends with
// " at line L column C" (both 1-based).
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
};

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;  // null
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue number(std::string lexeme);  // a valid JSON number lexeme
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

  // Where the value ended in the text it was read from (for error messages).
  JsonPos end() const { return end_; }
  void set_end(JsonPos pos) { end_ = pos; }

  // Structural equality; positions are ignored, numbers compare by lexeme.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
  JsonPos end_;
};

// Parses one JSON text.
JsonResult<JsonValue> parse_json(std::string_view text);

}  // namespace quarvelle

#endif  // QUARVELLE_FORMAT_JSON_H_
