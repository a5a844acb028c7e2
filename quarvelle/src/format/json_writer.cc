/*
 * Builds JSON text by appending to out_, either from single calls or from a whole tree through
 * value(). stack_ holds one frame per open array or object, and before_value and key use it to
 * place commas and line breaks. In an object each value needs a key call first, and every begin
 * needs its matching end.
 */
#include "quarvelle/src/format/json_writer.h"

#include <cassert>
#include <charconv>

namespace quarvelle {
void JsonWriter::new_line() {
  if (style_ != JsonStyle::kPretty) return;
  out_.push_back('\n');
  // Two spaces per open list, so a frame must be pushed or popped before this is called.
  out_.append(2 * stack_.size(), ' ');
}

// After key() the comma and line break are already written, so just the flag is cleared. In an
// array the comma goes before each element but the first.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    assert(out_.empty() && "one top-level value only");
    return;
  }
  Frame& f = stack_.back();
  assert(!f.object && "a value in an object needs its key first");
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  new_line();
}

void JsonWriter::null_value() {
  before_value();
  out_ += "null";
}

void JsonWriter::bool_value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::u64_value(uint64_t n) {
  before_value();
  // The longest 64-bit value takes 20 characters, signed or not, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void JsonWriter::i64_value(int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void JsonWriter::number_value(std::string_view lexeme) {
  before_value();
  out_ += lexeme;
}

void JsonWriter::string_value(std::string_view s) {
  before_value();
  append_json_quoted(out_, s);
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Frame{true, true});
}

void JsonWriter::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  Frame& f = stack_.back();
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  new_line();
  append_json_quoted(out_, name);
  out_ += style_ == JsonStyle::kPretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::end_object() {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  const bool empty = stack_.back().empty;
  // Popped before new_line so that the closing brace lines up with the parent's level; an empty
  // object stays `{}`.
  stack_.pop_back();
  if (!empty) new_line();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame{false, true});
}

void JsonWriter::end_array() {
  assert(!stack_.empty() && !stack_.back().object);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) new_line();
  out_.push_back(']');
}

// Recurses once per nesting level and writes members in stored order, repeats included.
void JsonWriter::value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::kNull:
      null_value();
      return;
    case JsonValue::Type::kBool:
      bool_value(v.as_bool());
      return;
    case JsonValue::Type::kNumber:
      number_value(v.text());
      return;
    case JsonValue::Type::kString:
      string_value(v.text());
      return;
    case JsonValue::Type::kArray:
      begin_array();
      for (const JsonValue& item : v.items()) value(item);
      end_array();
      return;
    case JsonValue::Type::kObject:
      begin_object();
      for (const auto& [name, member] : v.members()) {
        key(name);
        value(member);
      }
      end_object();
      return;
  }
}

}  // namespace quarvelle
