// The JSON writer: pretty (two-space indent, one member or element per line,
// "key": value, empty containers as [] and {}, no final line break) or
// compact (no white space at all).
//
// Strings are written by append_json_quoted (escape.h): the usual escapes,
// and U+FFFD for bytes that are not valid UTF-8, so the output always reads
// back with parse_json.
//
// Callers keep to JSON's shape: inside an object every value is preceded by
// key(); begin/end calls pair up. Breaking that is a programming error
// (asserted in debug builds).
//
// Thread: a single-owner object.
#ifndef QUARVELLE_FORMAT_JSON_WRITER_H_
#define QUARVELLE_FORMAT_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/json.h"

namespace quarvelle {

enum class JsonStyle { kPretty, kCompact };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::kPretty) : style_(style) {}

  void null_value();
  void bool_value(bool b);
  void u64_value(uint64_t n);
  void i64_value(int64_t n);
  // A number lexeme as it stands; it must be a valid JSON number.
  void number_value(std::string_view lexeme);
  void string_value(std::string_view s);
  // Any value, as read or built.
  void value(const JsonValue& v);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    bool empty;
  };
  void before_value();
  void new_line();
  void write_string(std::string_view s);

  JsonStyle style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

}  // namespace quarvelle

#endif  // QUARVELLE_FORMAT_JSON_WRITER_H_
