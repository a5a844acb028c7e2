#include "quarvelle/src/format/escape.h"

#include "quarvelle/src/format/utf8.h"

namespace quarvelle {

namespace {

// What an escaping pass does beyond escaping the characters below 0x20.
enum EscapeRule : unsigned {
  kQuoteAndBackslash = 1u << 0,  // escape " and \ (JSON strings)
  kDelAndC1 = 1u << 1,           // escape DEL and U+0080..U+009F (messages)
  kReplaceInvalid = 1u << 2,     // a byte that starts no valid UTF-8 sequence becomes U+FFFD
  kFormat = 1u << 3,             // escape the invisible format characters (messages)
  kBackslash = 1u << 4,          // escape \ alone (shown values)
};

// Whether the three-byte UTF-8 sequence at `p` is one of the invisible
// format characters that reorder or break the line around them: U+200B to
// U+200F (zero-width characters and marks), U+2028 and U+2029 (line and
// paragraph separators), U+202A to U+202E (bidi embeddings and overrides),
// U+2066 to U+2069 (bidi isolates) and U+FEFF (byte order mark). Answers its
// code point, or 0.
unsigned format_character(const unsigned char* p) {
  const unsigned cp = ((p[0] & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu);
  const bool format = (cp >= 0x200b && cp <= 0x200f) || cp == 0x2028 || cp == 0x2029 ||
                      (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
                      cp == 0xfeff;
  return format ? cp : 0;
}

// Appends \uXXXX for a code point below 0x10000, in lower-case hex like
// the control escapes.
void append_u_escape(std::string& out, unsigned cp) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
}

// Appends the escape of a control character (below 0x20, DEL or C1).
void append_control_escape(std::string& out, unsigned char c) {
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
      append_u_escape(out, c);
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
      const unsigned format =
          (rules & kFormat) && n == 3
              ? format_character(reinterpret_cast<const unsigned char*>(s.data() + i))
              : 0;
      if ((rules & kDelAndC1) && c == 0xc2 && second <= 0x9f) {
        flush();
        append_control_escape(out, second);
        run = i + 2;
      } else if (format != 0) {
        flush();
        append_u_escape(out, format);
        run = i + 3;
      }
      i += n;
      continue;
    }
    const bool quote = ((rules & kQuoteAndBackslash) && (c == '"' || c == '\\')) ||
                       ((rules & kBackslash) && c == '\\');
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
  append_escaped(out, s, kDelAndC1 | kFormat);
  return out;
}

std::string shown_value(std::string_view s) {
  return shown(s, kBackslash | kDelAndC1 | kFormat | kReplaceInvalid, false);
}

std::string shown_escaped(std::string_view s) {
  return shown(s, kQuoteAndBackslash | kDelAndC1 | kFormat | kReplaceInvalid, false);
}

std::string shown_quoted(std::string_view s) {
  return shown(s, kQuoteAndBackslash | kDelAndC1 | kFormat | kReplaceInvalid, true);
}

}  // namespace quarvelle
