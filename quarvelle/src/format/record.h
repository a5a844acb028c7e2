// The record layer: each JSON record is declared once, as a list of fields,
// and read and written by the shared rules below.
//
// Declaring a record (next to its struct, in a header when other modules
// read or write it too):
//
//   template <>
//   struct JsonRecord<Launch> {
//     static constexpr std::string_view kName = "Launch";  // "struct Launch"
//     static constexpr auto kFields = std::make_tuple(json_field("kind", &Launch::kind),
//                                                     json_field("path", &Launch::path));
//   };
//
// Add `static constexpr bool kTuple = true;` for a record read only from an
// array of its values ("tuple struct Chunk"). A field is required, unless
// its member is a std::optional (absent or null: none; not written when
// none) or it is declared with json_field_or_default (absent: the member
// keeps its default; null is still a type error).
//
// An enumeration is declared by its JSON names:
//
//   template <>
//   struct JsonEnum<WindowMode> {
//     static constexpr std::string_view kName = "WindowMode";
//     static constexpr std::array kValues = {
//         std::pair{std::string_view("borderless"), WindowMode::kBorderless}, ...};
//   };
//
// It reads from a name ("windowed") or a one-key object whose value is null
// ({"windowed": null}) and is written as its name.
//
// Field types: std::string (a JSON string only), bool, uint64_t, uint32_t,
// int32_t, int64_t (JSON integers in range: no sign on unsigned types, no
// fraction or exponent, no quotes), JsonValue (any value, null included,
// kept as read), std::optional<T>, std::vector<T>, std::array<T, N> (an
// array of exactly N values), std::pair<A, B> (an array of two values),
// std::map<std::string, T> (a JSON object; a repeated name is an error),
// declared enums and declared records.
//
// Reading rules of a record:
// - Object form: keys in any order; an unknown key is skipped whatever its
//   value; a known key given twice fails with "duplicate field `k`"; then
//   the first required field that is absent, in field order, fails with
//   "missing field `k`".
// - Array form: the values in field order. Fewer than the required ones or
//   more than there are fields fails with "invalid length N, expected struct
//   X with M elements"; only trailing optional fields may be left out.
// - Any other value fails with "invalid type: <what was found>, expected
//   struct X" (what was found: null, boolean `true`, integer `5`, floating
//   point `1.5`, string "x", sequence, map).
// - Problems are reported in text order: a bad value fails when it is met,
//   a duplicate when its second key is met, lengths and missing fields at
//   the end of the record.
//
// Positions (every message ends " at line L column C"): a bad value is
// reported where that value ends (its last byte); a missing field or a bad
// length at the record's closing brace or bracket; a duplicate field or
// map key at the closing quote of the repeated key.
//
// Thread: pure functions over values.
#ifndef QUARVELLE_FORMAT_RECORD_H_
#define QUARVELLE_FORMAT_RECORD_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarvelle/src/format/json.h"
#include "quarvelle/src/format/json_writer.h"

namespace quarvelle {

using JsonStatus = JsonResult<void>;

// Specialised to declare a record or an enumeration (see above).
template <typename T>
struct JsonRecord;
template <typename E>
struct JsonEnum;

template <typename R, typename M>
struct JsonField {
  std::string_view key;
  M R::*member;
  bool defaulted;  // absent: the member keeps its default
};

template <typename R, typename M>
constexpr JsonField<R, M> json_field(std::string_view key, M R::*member) {
  return {key, member, false};
}

template <typename R, typename M>
constexpr JsonField<R, M> json_field_or_default(std::string_view key, M R::*member) {
  return {key, member, true};
}

// How a type is read and written; specialised for every field type above.
template <typename T>
struct JsonCodec;

// Reads a T from a parsed value, or from a whole JSON text (syntax errors
// first, then the record rules).
template <typename T>
JsonResult<T> read_record(const JsonValue& value);
template <typename T>
JsonResult<T> read_record(std::string_view text);

// Writes a T (records in their object form, optional fields left out when
// none).
template <typename T>
void write_record(JsonWriter& writer, const T& value);
template <typename T>
std::string write_record(const T& value, JsonStyle style = JsonStyle::kPretty);

// The reader's messages, for codecs declared elsewhere.
namespace json_detail {

// What a value is, for "invalid type" messages: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map. Long texts
// are shortened.
std::string describe(const JsonValue& value);
JsonError invalid_type(const JsonValue& value, std::string_view expected);
JsonError invalid_value(const JsonValue& value, std::string_view expected);
JsonError invalid_length(size_t found, std::string_view expected, JsonPos pos);
JsonError missing_field(std::string_view key, JsonPos pos);
JsonError duplicate_field(std::string_view key, JsonPos pos);
JsonError duplicate_key(std::string_view key, JsonPos pos);
JsonError unknown_variant(std::string_view name, const std::vector<std::string_view>& names,
                          JsonPos pos);
// "<expecting> with N elements" ("1 element").
std::string with_count(std::string_view expecting, size_t count);

// Integers within [min, max] (max at most INT64_MAX for signed reads).
JsonStatus read_unsigned(const JsonValue& value, uint64_t max, std::string_view name,
                         uint64_t& out);
JsonStatus read_signed(const JsonValue& value, int64_t min, int64_t max, std::string_view name,
                       int64_t& out);

template <typename M>
struct IsOptional : std::false_type {};
template <typename M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <typename R, typename M>
constexpr bool is_required(const JsonField<R, M>& f) {
  return !f.defaulted && !IsOptional<M>::value;
}

// Calls f(index, field) for the fields in order until one call answers
// true; answers whether one did.
template <typename Fields, typename F>
bool any_field(const Fields& fields, F&& f) {
  return std::apply(
      [&](const auto&... each) {
        size_t i = 0;
        return (f(i++, each) || ...);
      },
      fields);
}

}  // namespace json_detail

template <>
struct JsonCodec<std::string> {
  static std::string expecting() { return "a string"; }
  static JsonStatus read(const JsonValue& v, std::string& out) {
    if (v.type() != JsonValue::Type::kString) return json_detail::invalid_type(v, expecting());
    out = v.text();
    return {};
  }
  static void write(JsonWriter& w, const std::string& s) { w.string_value(s); }
};

template <>
struct JsonCodec<bool> {
  static std::string expecting() { return "a boolean"; }
  static JsonStatus read(const JsonValue& v, bool& out) {
    if (v.type() != JsonValue::Type::kBool) return json_detail::invalid_type(v, expecting());
    out = v.as_bool();
    return {};
  }
  static void write(JsonWriter& w, bool b) { w.bool_value(b); }
};

template <>
struct JsonCodec<uint64_t> {
  static std::string expecting() { return "u64"; }
  static JsonStatus read(const JsonValue& v, uint64_t& out) {
    return json_detail::read_unsigned(v, UINT64_MAX, "u64", out);
  }
  static void write(JsonWriter& w, uint64_t n) { w.u64_value(n); }
};

template <>
struct JsonCodec<uint32_t> {
  static std::string expecting() { return "u32"; }
  static JsonStatus read(const JsonValue& v, uint32_t& out) {
    uint64_t n = 0;
    JsonStatus s = json_detail::read_unsigned(v, UINT32_MAX, "u32", n);
    out = static_cast<uint32_t>(n);
    return s;
  }
  static void write(JsonWriter& w, uint32_t n) { w.u64_value(n); }
};

template <>
struct JsonCodec<int64_t> {
  static std::string expecting() { return "i64"; }
  static JsonStatus read(const JsonValue& v, int64_t& out) {
    return json_detail::read_signed(v, INT64_MIN, INT64_MAX, "i64", out);
  }
  static void write(JsonWriter& w, int64_t n) { w.i64_value(n); }
};

template <>
struct JsonCodec<int32_t> {
  static std::string expecting() { return "i32"; }
  static JsonStatus read(const JsonValue& v, int32_t& out) {
    int64_t n = 0;
    JsonStatus s = json_detail::read_signed(v, INT32_MIN, INT32_MAX, "i32", n);
    out = static_cast<int32_t>(n);
    return s;
  }
  static void write(JsonWriter& w, int32_t n) { w.i64_value(n); }
};

template <>
struct JsonCodec<JsonValue> {
  static std::string expecting() { return "any valid JSON value"; }
  static JsonStatus read(const JsonValue& v, JsonValue& out) {
    out = v;
    return {};
  }
  static void write(JsonWriter& w, const JsonValue& v) { w.value(v); }
};

template <typename T>
struct JsonCodec<std::optional<T>> {
  static std::string expecting() { return JsonCodec<T>::expecting(); }
  static JsonStatus read(const JsonValue& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return JsonCodec<T>::read(v, out.emplace());
  }
  static void write(JsonWriter& w, const std::optional<T>& value) {
    if (value) {
      JsonCodec<T>::write(w, *value);
    } else {
      w.null_value();
    }
  }
};

template <typename T, typename A>
struct JsonCodec<std::vector<T, A>> {
  static std::string expecting() { return "a sequence"; }
  static JsonStatus read(const JsonValue& v, std::vector<T, A>& out) {
    if (v.type() != JsonValue::Type::kArray) return json_detail::invalid_type(v, expecting());
    out.clear();
    out.reserve(v.items().size());  // values already read, not a count from the text
    for (const JsonValue& item : v.items()) {
      T element{};
      JsonStatus s = JsonCodec<T>::read(item, element);
      if (!s.ok()) return s;
      out.push_back(std::move(element));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::vector<T, A>& values) {
    w.begin_array();
    for (const T& value : values) JsonCodec<T>::write(w, value);
    w.end_array();
  }
};

template <typename T, size_t N>
struct JsonCodec<std::array<T, N>> {
  static std::string expecting() { return "an array of length " + std::to_string(N); }
  static JsonStatus read(const JsonValue& v, std::array<T, N>& out) {
    if (v.type() != JsonValue::Type::kArray) return json_detail::invalid_type(v, expecting());
    for (size_t i = 0; i < N && i < v.items().size(); ++i) {
      JsonStatus s = JsonCodec<T>::read(v.items()[i], out[i]);
      if (!s.ok()) return s;
    }
    if (v.items().size() != N) {
      return json_detail::invalid_length(v.items().size(), expecting(), v.end());
    }
    return {};
  }
  static void write(JsonWriter& w, const std::array<T, N>& values) {
    w.begin_array();
    for (const T& value : values) JsonCodec<T>::write(w, value);
    w.end_array();
  }
};

template <typename A, typename B>
struct JsonCodec<std::pair<A, B>> {
  static std::string expecting() { return "a tuple of size 2"; }
  static JsonStatus read(const JsonValue& v, std::pair<A, B>& out) {
    if (v.type() != JsonValue::Type::kArray) return json_detail::invalid_type(v, expecting());
    const auto& items = v.items();
    if (!items.empty()) {
      JsonStatus s = JsonCodec<A>::read(items[0], out.first);
      if (!s.ok()) return s;
    }
    if (items.size() > 1) {
      JsonStatus s = JsonCodec<B>::read(items[1], out.second);
      if (!s.ok()) return s;
    }
    if (items.size() != 2) return json_detail::invalid_length(items.size(), expecting(), v.end());
    return {};
  }
  static void write(JsonWriter& w, const std::pair<A, B>& value) {
    w.begin_array();
    JsonCodec<A>::write(w, value.first);
    JsonCodec<B>::write(w, value.second);
    w.end_array();
  }
};

template <typename T, typename C, typename A>
struct JsonCodec<std::map<std::string, T, C, A>> {
  static std::string expecting() { return "a map"; }
  static JsonStatus read(const JsonValue& v, std::map<std::string, T, C, A>& out) {
    if (v.type() != JsonValue::Type::kObject) return json_detail::invalid_type(v, expecting());
    out.clear();
    for (const auto& [name, value] : v.members()) {
      auto [it, inserted] = out.try_emplace(name);
      if (!inserted) return json_detail::duplicate_key(name, value.key_end());
      JsonStatus s = JsonCodec<T>::read(value, it->second);
      if (!s.ok()) return s;
    }
    return {};
  }
  static void write(JsonWriter& w, const std::map<std::string, T, C, A>& values) {
    w.begin_object();
    for (const auto& [name, value] : values) {
      w.key(name);
      JsonCodec<T>::write(w, value);
    }
    w.end_object();
  }
};

template <typename E>
concept JsonEnumType = std::is_enum_v<E> && requires {
  JsonEnum<E>::kName;
  JsonEnum<E>::kValues;
};

template <JsonEnumType E>
struct JsonCodec<E> {
  using Decl = JsonEnum<E>;
  static std::string expecting() { return "enum " + std::string(Decl::kName); }

  static JsonStatus read(const JsonValue& v, E& out) {
    if (v.type() == JsonValue::Type::kString) return by_name(v.text(), v.end(), out);
    if (v.type() != JsonValue::Type::kObject) return json_detail::invalid_type(v, expecting());
    if (v.members().size() != 1) {
      return json_detail::invalid_length(v.members().size(), expecting() + " as a map with one key",
                                         v.end());
    }
    const auto& [name, unit] = v.members().front();
    JsonStatus s = by_name(name, unit.key_end(), out);
    if (!s.ok()) return s;
    if (!unit.is_null()) return json_detail::invalid_type(unit, "unit");
    return {};
  }

  static void write(JsonWriter& w, E value) {
    for (const auto& [name, e] : Decl::kValues) {
      if (e == value) {
        w.string_value(name);
        return;
      }
    }
    w.null_value();  // not a declared value: a programming error
  }

 private:
  static JsonStatus by_name(std::string_view name, JsonPos pos, E& out) {
    for (const auto& [n, e] : Decl::kValues) {
      if (n == name) {
        out = e;
        return {};
      }
    }
    std::vector<std::string_view> names;
    for (const auto& entry : Decl::kValues) names.push_back(entry.first);
    return json_detail::unknown_variant(name, names, pos);
  }
};

template <typename T>
concept JsonRecordType = requires {
  JsonRecord<T>::kName;
  JsonRecord<T>::kFields;
};

template <JsonRecordType T>
struct JsonCodec<T> {
  using Decl = JsonRecord<T>;
  using Fields = std::remove_cvref_t<decltype(Decl::kFields)>;
  static constexpr size_t kCount = std::tuple_size_v<Fields>;

  static constexpr bool tuple_form() {
    if constexpr (requires { Decl::kTuple; }) {
      return Decl::kTuple;
    } else {
      return false;
    }
  }
  // The array form may stop after the last required field.
  static constexpr size_t min_length() {
    size_t min = 0;
    size_t i = 0;
    std::apply([&](const auto&... f) { ((++i, min = json_detail::is_required(f) ? i : min), ...); },
               Decl::kFields);
    return min;
  }

  static std::string expecting() {
    return (tuple_form() ? "tuple struct " : "struct ") + std::string(Decl::kName);
  }

  static JsonStatus read(const JsonValue& v, T& out) {
    if (v.type() == JsonValue::Type::kArray) return read_array(v, out);
    if (v.type() == JsonValue::Type::kObject && !tuple_form()) return read_object(v, out);
    return json_detail::invalid_type(v, expecting());
  }

  static void write(JsonWriter& w, const T& value) {
    if constexpr (tuple_form()) {
      w.begin_array();
      std::apply([&](const auto&... f) { (write_value(w, value, f), ...); }, Decl::kFields);
      w.end_array();
    } else {
      w.begin_object();
      std::apply([&](const auto&... f) { (write_member(w, value, f), ...); }, Decl::kFields);
      w.end_object();
    }
  }

 private:
  template <typename R, typename M>
  static JsonStatus read_field(const JsonField<R, M>& f, const JsonValue& v, T& out) {
    return JsonCodec<M>::read(v, out.*(f.member));
  }

  static JsonStatus read_object(const JsonValue& v, T& out) {
    std::array<bool, kCount> seen{};
    JsonStatus status;
    for (const JsonValue::Member& member : v.members()) {
      json_detail::any_field(Decl::kFields, [&](size_t i, const auto& f) {
        if (f.key != member.first) return false;
        if (seen[i]) {
          status = json_detail::duplicate_field(member.first, member.second.key_end());
        } else {
          seen[i] = true;
          status = read_field(f, member.second, out);
        }
        return true;
      });
      if (!status.ok()) return status;
    }
    json_detail::any_field(Decl::kFields, [&](size_t i, const auto& f) {
      if (seen[i] || !json_detail::is_required(f)) return false;
      status = json_detail::missing_field(f.key, v.end());
      return true;
    });
    return status;
  }

  static JsonStatus read_array(const JsonValue& v, T& out) {
    const auto& items = v.items();
    JsonStatus status;
    json_detail::any_field(Decl::kFields, [&](size_t i, const auto& f) {
      if (i >= items.size()) return true;
      status = read_field(f, items[i], out);
      return !status.ok();
    });
    if (!status.ok()) return status;
    if (items.size() < min_length() || items.size() > kCount) {
      return json_detail::invalid_length(items.size(), json_detail::with_count(expecting(), kCount),
                                         v.end());
    }
    return {};
  }

  template <typename R, typename M>
  static void write_value(JsonWriter& w, const T& value, const JsonField<R, M>& f) {
    JsonCodec<M>::write(w, value.*(f.member));
  }

  template <typename R, typename M>
  static void write_member(JsonWriter& w, const T& value, const JsonField<R, M>& f) {
    const M& member = value.*(f.member);
    if constexpr (json_detail::IsOptional<M>::value) {
      if (!member) return;
    }
    w.key(f.key);
    JsonCodec<M>::write(w, member);
  }
};

template <typename T>
JsonResult<T> read_record(const JsonValue& value) {
  T out{};
  JsonStatus s = JsonCodec<T>::read(value, out);
  if (!s.ok()) return unexpected(std::move(s).error());
  return out;
}

template <typename T>
JsonResult<T> read_record(std::string_view text) {
  JsonResult<JsonValue> value = parse_json(text);
  if (!value.ok()) return unexpected(std::move(value).error());
  return read_record<T>(*value);
}

template <typename T>
void write_record(JsonWriter& writer, const T& value) {
  JsonCodec<T>::write(writer, value);
}

template <typename T>
std::string write_record(const T& value, JsonStyle style) {
  JsonWriter writer(style);
  JsonCodec<T>::write(writer, value);
  return writer.take();
}

}  // namespace quarvelle

#endif  // QUARVELLE_FORMAT_RECORD_H_
