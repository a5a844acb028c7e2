/*
 * Holds the parts of the record layer that need no templates: the wording of its errors and the
 * reading of integers. The integer readers work on the number's lexeme, first judging its form,
 * then its magnitude, then the caller's range, and turn a failure into one of the messages built
 * here. The message builders share describe() for naming what was found.
 */
#include "quarvelle/src/format/record.h"

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/escape.h"

namespace quarvelle::json_detail {
namespace {

// Judges the spelling, not the value: 1.0 and 1e3 count as floating point although they are whole
// numbers.
bool is_integer_lexeme(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

// The magnitude of an integer lexeme (sign ignored); false when it does not
// fit in 64 bits.
bool magnitude(std::string_view lexeme, uint64_t& out) {
  if (!lexeme.empty() && lexeme[0] == '-') lexeme.remove_prefix(1);
  uint64_t n = 0;
  for (char c : lexeme) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161, the digit 5 gives
    // exactly UINT64_MAX and passes, while for 6 the bound drops to 1844674407370955160 and the
    // lexeme is refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

}  // namespace

std::string describe(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::kNull:
      return "null";
    case JsonValue::Type::kBool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::kNumber:
      return (is_integer_lexeme(value.text()) ? "integer `" : "floating point `") +
             shown_value(value.text()) + "`";
    case JsonValue::Type::kString:
      return "string " + shown_quoted(value.text());
    case JsonValue::Type::kArray:
      return "sequence";
    case JsonValue::Type::kObject:
      return "map";
  }
  return "value";
}

JsonError invalid_type(const JsonValue& value, std::string_view expected) {
  return json_error("invalid type: " + describe(value) + ", expected " + std::string(expected),
                    value.end());
}

// For a value of the right kind but out of range; a wrong kind goes to invalid_type.
JsonError invalid_value(const JsonValue& value, std::string_view expected) {
  return json_error("invalid value: " + describe(value) + ", expected " + std::string(expected),
                    value.end());
}

JsonError invalid_length(size_t found, std::string_view expected, JsonPos pos) {
  return json_error(
      "invalid length " + std::to_string(found) + ", expected " + std::string(expected), pos);
}

JsonError missing_field(std::string_view key, JsonPos pos) {
  return json_error("missing field `" + shown_value(key) + "`", pos);
}

JsonError duplicate_field(std::string_view key, JsonPos pos) {
  return json_error("duplicate field `" + shown_value(key) + "`", pos);
}

JsonError duplicate_key(std::string_view key, JsonPos pos) {
  return json_error("duplicate key `" + shown_escaped(key) + "`", pos);
}

JsonError unknown_variant(std::string_view name, const std::vector<std::string_view>& names,
                          JsonPos pos) {
  std::string what = "unknown variant `" + shown_escaped(name) + "`, expected ";
  if (names.size() == 1) {
    what += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    what += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    what += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) what += ", ";
      what += "`" + std::string(names[i]) + "`";
    }
  }
  return json_error(what, pos);
}

std::string with_count(std::string_view expecting, size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

JsonStatus read_unsigned(const JsonValue& value, uint64_t max, std::string_view name,
                         uint64_t& out) {
  if (value.type() != JsonValue::Type::kNumber || !is_integer_lexeme(value.text())) {
    return invalid_type(value, name);
  }
  uint64_t n;
  // The sign test also refuses -0. magnitude() must come before n > max, as it sets n only when it
  // succeeds.
  if (value.text()[0] == '-' || !magnitude(value.text(), n) || n > max) {
    return invalid_value(value, name);
  }
  out = n;
  return {};
}

// Each sign is tested against the bound on its own side only, so the range must include zero: min
// at most 0, max at least 0.
JsonStatus read_signed(const JsonValue& value, int64_t min, int64_t max, std::string_view name,
                       int64_t& out) {
  if (value.type() != JsonValue::Type::kNumber || !is_integer_lexeme(value.text())) {
    return invalid_type(value, name);
  }
  uint64_t n;
  if (!magnitude(value.text(), n)) return invalid_value(value, name);
  if (value.text()[0] == '-') {
    // -min as unsigned, without overflowing on INT64_MIN.
    const uint64_t limit = min < 0 ? static_cast<uint64_t>(-(min + 1)) + 1 : 0;
    if (n > limit) return invalid_value(value, name);
    // Negates without leaving int64_t: for n = 9223372036854775808, -(n - 1) is
    // -9223372036854775807, and one less is INT64_MIN. Zero is taken apart because n - 1 would
    // wrap.
    out = n == 0 ? 0 : -static_cast<int64_t>(n - 1) - 1;
  } else {
    if (n > static_cast<uint64_t>(max)) return invalid_value(value, name);
    out = static_cast<int64_t>(n);
  }
  return {};
}

}  // namespace quarvelle::json_detail
