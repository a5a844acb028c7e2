#include "quarvelle/src/format/escape.h"

#include "quarvelle/src/format/utf8.h"

namespace quarvelle {

namespace {

// What an escaping pass does beyond escaping the characters below 0x20.
enum EscapeRule : unsigned {
  kQuoteAndBackslash = 1u << 0,  // escape " and \ (JSON strings)
  kDelAndC1 = 1u << 1,           // escape DEL and U+0080..U+009F (messages)
  kReplaceInvalid = 1u << 2,     // a byte that starts no valid UTF-8 sequence becomes U+FFFD
};

// Appends the escape of a control character (below 0x20, DEL or C1).
void append_control_escape(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
  }
}

// Appends `s` escaped by `rules` (EscapeRule bits), without quotes.
void append_escaped(std::string& out, std::string_view s, unsigned rules) {
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&]() { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        if (rules & kReplaceInvalid) {
          flush();
          out += "\xef\xbf\xbd";
          run = i + 1;
        }
        ++i;
        continue;
      }
      // U+0080..U+009F are written C2 80..C2 9F; the code point is the
      // second byte.
      const auto second = static_cast<unsigned char>(n == 2 ? s[i + 1] : 0);
      if ((rules & kDelAndC1) && c == 0xc2 && second <= 0x9f) {
        flush();
        append_control_escape(out, second);
        run = i + 2;
      }
      i += n;
      continue;
    }
    const bool quote = (rules & kQuoteAndBackslash) && (c == '"' || c == '\\');
    const bool control = c < 0x20 || ((rules & kDelAndC1) && c == 0x7f);
    if (!quote && !control) {
      ++i;
      continue;
    }
    flush();
    if (quote) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      append_control_escape(out, c);
    }
    run = ++i;
  }
  flush();
}

// `s` cut to at most kShownBytes bytes at a character boundary; `cut` tells
// whether anything was left out.
std::string_view shortened(std::string_view s, bool& cut) {
  cut = s.size() > kShownBytes;
  if (!cut) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t n = utf8_sequence_length(s, end);
    if (n == 0) n = 1;
    if (end + n > kShownBytes) break;
    end += n;
  }
  return s.substr(0, end);
}

// A shown value: its first kShownBytes bytes escaped by `rules`, in quotes
// when `quoted`, then the cut mark when it was longer.
std::string shown(std::string_view s, unsigned rules, bool quoted) {
  bool cut;
  const std::string_view head = shortened(s, cut);
  std::string out;
  out.reserve(head.size() + 2 + kCutMark.size());
  if (quoted) out.push_back('"');
  append_escaped(out, head, rules);
  if (quoted) out.push_back('"');
  if (cut) out += kCutMark;
  return out;
}

}  // namespace

void append_json_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s, kQuoteAndBackslash | kReplaceInvalid);
  out.push_back('"');
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_quoted(out, s);
  return out;
}

std::string escape_control_characters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, kDelAndC1);
  return out;
}

std::string shown_value(std::string_view s) { return shown(s, kDelAndC1 | kReplaceInvalid, false); }

std::string shown_escaped(std::string_view s) {
  return shown(s, kQuoteAndBackslash | kDelAndC1 | kReplaceInvalid, false);
}

std::string shown_quoted(std::string_view s) {
  return shown(s, kQuoteAndBackslash | kDelAndC1 | kReplaceInvalid, true);
}

}  // namespace quarvelle
