/*
 * Turns a JSON text into a tree of JsonValue nodes, or into one error that carries its position.
 * parse_json builds a Parser for a single run: parse_value looks at the first byte and hands over
 * to the reader for that kind of value, and the readers for arrays and objects call parse_value
 * again for their contents. They share one offset, i_, which only moves forward. A failure is
 * stored in err_ and false travels up to run, which then returns the error and drops the partial
 * tree.
 */
#include "quarvelle/src/format/json.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "quarvelle/src/format/utf8.h"

namespace quarvelle {

JsonError json_error(std::string_view what, JsonPos pos) {
  std::string message(what);
  message += " at line ";
  message += std::to_string(pos.line);
  message += " column ";
  message += std::to_string(pos.column);
  return JsonError{std::move(message)};
}

JsonValue JsonValue::null() { return JsonValue(); }

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::number(std::string lexeme) {
  JsonValue v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(lexeme);
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<Member> members) {
  JsonValue v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  return v;
}

// Scans in text order, so for {"a":1,"a":2} it yields the 1. The pointer leads into members_ and
// must not outlive this object.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// Compares just the field that belongs to the shared type. Lists compare element by element
// through this same operator, so member order counts: {"a":1,"b":2} differs from {"b":2,"a":1}.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case JsonValue::Type::kNull:
      return true;
    case JsonValue::Type::kBool:
      return a.bool_ == b.bool_;
    case JsonValue::Type::kNumber:
    case JsonValue::Type::kString:
      return a.text_ == b.text_;
    case JsonValue::Type::kArray:
      return a.items_ == b.items_;
    case JsonValue::Type::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader. Recursion follows the nesting of arrays and
// objects and stops at kMaxJsonDepth, so the stack stays small. Each parse_*
// function answers false after storing the first error in err_.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  JsonResult<JsonValue> run() {
    JsonValue v;
    if (!parse_value(v, 0)) return unexpected(std::move(err_));
    skip_ws();
    if (i_ < s_.size()) {
      fail_at("trailing characters", i_);
      return unexpected(std::move(err_));
    }
    return v;
  }

 private:
  // The position of the byte at offset `at` on the current line.
  JsonPos pos_of(size_t at) const {
    // `at` must lie on the current line, so callers pass i_ or i_ - 1 before skipping more white
    // space. With line_start_ 4 and `at` 6 the column is 3. A column too large for 32 bits stays
    // at the maximum instead of wrapping.
    uint64_t col = at - line_start_ + 1;
    return JsonPos{line_, static_cast<uint32_t>(
                              std::min<uint64_t>(col, std::numeric_limits<uint32_t>::max()))};
  }
  JsonPos eof_pos() const {
    uint64_t col = s_.size() - line_start_;
    return JsonPos{line_, static_cast<uint32_t>(
                              std::min<uint64_t>(col, std::numeric_limits<uint32_t>::max()))};
  }

  bool fail_at(std::string_view what, size_t at) {
    err_ = json_error(what, pos_of(at));
    return false;
  }
  bool fail_eof(std::string_view what) {
    err_ = json_error(what, eof_pos());
    return false;
  }

  // The one place where line_ and line_start_ move. That is enough because a raw line feed is
  // accepted only between tokens; parse_string rejects it.
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // `depth` counts the arrays and objects around this value: 0 at the top, 1 for an element of the
  // outermost list.
  bool parse_value(JsonValue& out, int depth) {
    skip_ws();
    if (i_ == s_.size()) return fail_eof("EOF while parsing a value");
    char c = s_[i_];
    switch (c) {
      case 'n':
        return parse_literal("null", JsonValue::null(), out);
      case 't':
        return parse_literal("true", JsonValue::boolean(true), out);
      case 'f':
        return parse_literal("false", JsonValue::boolean(false), out);
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = JsonValue::string(std::move(str));
        // Assigning to `out` replaces its positions too, so the end is set afterwards. i_ is
        // already past the closing quote, hence i_ - 1.
        out.set_end(pos_of(i_ - 1));
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (c == '-' || is_digit(c)) return parse_number(out);
        return fail_at("expected value", i_);
    }
  }

  // Matches byte by byte so that the error points at the first wrong byte: `nulL` fails at column
  // 4. What follows the word is left to the caller, so a text `nullx` fails in run as trailing
  // characters.
  bool parse_literal(std::string_view word, JsonValue value, JsonValue& out) {
    for (char w : word) {
      if (i_ == s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[i_] != w) return fail_at("expected `" + std::string(word) + "`", i_);
      ++i_;
    }
    out = std::move(value);
    out.set_end(pos_of(i_ - 1));
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool parse_number(JsonValue& out) {
    const size_t start = i_;
    // Takes one or more digits. The grammar demands at least one wherever this is called, so `1.`
    // is an early end and `1.e5` fails at the e.
    auto digits = [&]() {
      if (i_ == s_.size()) return fail_eof("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail_at("invalid number", i_);
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      return true;
    };
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone: `0` and `0.5` pass, `01` fails at the 1. Otherwise digits()
    // reads the integer part, which also catches a lone minus sign.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && is_digit(s_[i_])) return fail_at("invalid number", i_);
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    out = JsonValue::number(std::string(s_.substr(start, i_ - start)));
    out.set_end(pos_of(i_ - 1));
    return true;
  }

  // Reads four hex digits at i_.
  bool parse_hex4(char32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == s_.size()) return fail_eof("EOF while parsing a string");
      int h = hex_value(s_[i_]);
      if (h < 0) return fail_at("invalid escape", i_);
      // For 00e9 the unit goes 0, 0, 14, then 14 * 16 + 9 = 233.
      unit = unit * 16 + static_cast<char32_t>(h);
      ++i_;
    }
    return true;
  }

  // At the opening quote; leaves i_ after the closing quote.
  bool parse_string(std::string& out) {
    ++i_;
    size_t run = i_;  // start of the bytes not yet copied to `out`
    for (;;) {
      if (i_ == s_.size()) return fail_eof("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      if (c == '\\') {
        // Copies the plain bytes before the backslash first, as parse_escape appends the decoded
        // character itself. Restarting the run after the escape keeps its source bytes out of the
        // result.
        out.append(s_.data() + run, i_ - run);
        if (!parse_escape(out)) return false;
        run = i_;
        continue;
      }
      if (c < 0x20) {
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      // A multi-byte sequence is checked and stepped over as a whole, and is copied later with the
      // pending run. Length 0 means an invalid sequence, reported at its first byte.
      size_t n = utf8_sequence_length(s_, i_);
      if (n == 0) return fail_at("invalid UTF-8 in string", i_);
      i_ += n;
    }
  }

  // At the backslash; appends the escaped character.
  bool parse_escape(std::string& out) {
    ++i_;
    if (i_ == s_.size()) return fail_eof("EOF while parsing a string");
    const char e = s_[i_];
    ++i_;
    switch (e) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail_at("invalid escape", i_ - 1);
    }
    char32_t unit;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xdc00 && unit <= 0xdfff) {
      return fail_at("lone trailing surrogate in hex escape", i_ - 1);
    }
    // The comparison below also covers the end of the text: substr then yields a shorter view,
    // which cannot equal the two bytes.
    if (unit >= 0xd800 && unit <= 0xdbff) {
      // A leading surrogate must be followed at once by \u and a trailing one.
      if (s_.substr(i_, 2) != "\\u") {
        return fail_at("lone leading surrogate in hex escape", i_ - 1);
      }
      i_ += 2;
      char32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) {
        return fail_at("lone leading surrogate in hex escape", i_ - 1);
      }
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, unit);
    return true;
  }

  // Moves the scratch list into a list of exactly its size: most lists are
  // short (a chunk has three values), and growing each one from empty would
  // cost several allocations and leave unused room.
  template <typename T>
  static std::vector<T> take(std::vector<T>& scratch) {
    std::vector<T> exact(std::make_move_iterator(scratch.begin()),
                         std::make_move_iterator(scratch.end()));
    scratch.clear();
    return exact;
  }

  // The limit is tested before the bracket is consumed, so the error names the bracket that goes
  // too deep, and the caller's scratch index stays in range. Skipping white space lets the caller
  // recognise `[ ]` as empty.
  bool enter(int depth) {
    if (depth > kMaxJsonDepth) return fail_at("recursion limit exceeded", i_);
    ++i_;  // the opening bracket
    skip_ws();
    return true;
  }

  bool parse_array(JsonValue& out, int depth) {
    if (!enter(depth)) return false;
    // This reference survives the recursion: the outer vector has all its slots from the start and
    // never grows, and nested lists use higher slots. If levels shared a slot, an inner list could
    // clear or move the element being filled here.
    std::vector<JsonValue>& items = item_scratch_[depth];
    items.clear();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
    } else {
      for (;;) {
        items.emplace_back();
        if (!parse_value(items.back(), depth)) return false;
        skip_ws();
        if (i_ == s_.size()) return fail_eof("EOF while parsing a list");
        const char c = s_[i_];
        ++i_;
        if (c == ']') break;
        if (c != ',') return fail_at("expected `,` or `]`", i_ - 1);
        skip_ws();
        // Without this test parse_value would meet the bracket and report `expected value`
        // instead.
        if (i_ < s_.size() && s_[i_] == ']') return fail_at("trailing comma", i_);
      }
    }
    out = JsonValue::array(take(items));
    out.set_end(pos_of(i_ - 1));
    return true;
  }

  bool parse_object(JsonValue& out, int depth) {
    if (!enter(depth)) return false;
    std::vector<JsonValue::Member>& members = member_scratch_[depth];
    members.clear();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
    } else {
      for (;;) {
        if (i_ == s_.size()) return fail_eof("EOF while parsing an object");
        if (s_[i_] != '"') return fail_at("key must be a string", i_);
        std::string key;
        if (!parse_string(key)) return false;
        // Taken while i_ is just past the closing quote; the white space before the colon may lead
        // to another line.
        const JsonPos key_end = pos_of(i_ - 1);
        skip_ws();
        if (i_ == s_.size()) return fail_eof("EOF while parsing an object");
        if (s_[i_] != ':') return fail_at("expected `:`", i_);
        ++i_;
        members.emplace_back(std::move(key), JsonValue());
        JsonValue& value = members.back().second;
        if (!parse_value(value, depth)) return false;
        // Must follow parse_value, which assigns a whole new JsonValue and would reset an earlier
        // key_end.
        value.set_key_end(key_end);
        skip_ws();
        if (i_ == s_.size()) return fail_eof("EOF while parsing an object");
        const char c = s_[i_];
        ++i_;
        if (c == '}') break;
        if (c != ',') return fail_at("expected `,` or `}`", i_ - 1);
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return fail_at("trailing comma", i_);
      }
    }
    out = JsonValue::object(take(members));
    out.set_end(pos_of(i_ - 1));
    return true;
  }

  // Not owned: the caller's text must stay alive during run. The resulting tree holds copies, not
  // views into it.
  std::string_view s_;
  size_t i_ = 0;           // next byte to read
  uint32_t line_ = 1;      // line of i_
  size_t line_start_ = 0;  // offset of the first byte of that line
  JsonError err_;
  // Lists under construction, one per nesting level; their room is reused
  // by the next list of the same level.
  std::vector<std::vector<JsonValue>> item_scratch_ =
      std::vector<std::vector<JsonValue>>(kMaxJsonDepth + 1);
  std::vector<std::vector<JsonValue::Member>> member_scratch_ =
      std::vector<std::vector<JsonValue::Member>>(kMaxJsonDepth + 1);
};

}  // namespace

JsonResult<JsonValue> parse_json(std::string_view text) { return Parser(text).run(); }

}  // namespace quarvelle
