#include "quarvelle/src/format/escape.h"

#include "quarvelle/src/format/utf8.h"

namespace quarvelle {

namespace {

// What an escaping pass does beyond escaping the characters below 0x20.
enum EscapeRule : unsigned {
  kQuoteAndBackslash = 1u << 0,  // escape " and \ (JSON strings)
  kDelAndC1 = 1u << 1,           // escape DEL and U+0080..U+009F (messages)
  kReplaceInvalid = 1u << 2,     // a byte that starts no valid UTF-8 sequence becomes U+FFFD
  kInvisible = 1u << 3,          // escape the invisible characters (messages)
  kBackslash = 1u << 4,          // escape \ alone (shown values)
};

// The invisible characters, as the Unicode standard (15.0) sets them out:
// Default_Ignorable_Code_Point (DerivedCoreProperties.txt), which holds
// every Bidi_Control character (PropList.txt: the bidi marks, embeddings,
// overrides and isolates that reorder the text around them), and besides
// them the line and paragraph separators U+2028 and U+2029, which break
// the line. Sorted, inclusive ranges.
constexpr char32_t kInvisibleRanges[][2] = {
    {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x061c, 0x061c},   {0x115f, 0x1160}, {0x17b4, 0x17b5},
    {0x180b, 0x180f},   {0x200b, 0x200f},   {0x2028, 0x2029},   {0x202a, 0x202e}, {0x2060, 0x206f},
    {0x3164, 0x3164},   {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0}, {0xfff0, 0xfff8},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
};

bool is_invisible(char32_t cp) {
  for (const auto& range : kInvisibleRanges) {
    if (cp < range[0]) return false;
    if (cp <= range[1]) return true;
  }
  return false;
}

// The code point of the well-formed `n`-byte UTF-8 sequence at `p`.
char32_t decode(const unsigned char* p, size_t n) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t cp = p[0] & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3fu);
  return cp;
}

// Appends \uXXXX for a code point below 0x10000, in lower-case hex like
// the control escapes; above it, the UTF-16 pair of escapes, as JSON
// writes them.
void append_u_escape(std::string& out, char32_t cp) {
  static const char kHex[] = "0123456789abcdef";
  if (cp >= 0x10000) {
    append_u_escape(out, 0xd800 + ((cp - 0x10000) >> 10));
    append_u_escape(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
    return;
  }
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
      const char32_t cp = decode(reinterpret_cast<const unsigned char*>(s.data() + i), n);
      if ((rules & kDelAndC1) && cp <= 0x9f) {
        flush();
        append_control_escape(out, static_cast<unsigned char>(cp));
        run = i + n;
      } else if ((rules & kInvisible) && is_invisible(cp)) {
        flush();
        append_u_escape(out, cp);
        run = i + n;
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

// `s` cut to at most `max` bytes at a character boundary; `cut` tells
// whether anything was left out.
std::string_view shortened(std::string_view s, size_t max, bool& cut) {
  cut = s.size() > max;
  if (!cut) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t n = utf8_sequence_length(s, end);
    if (n == 0) n = 1;
    if (end + n > max) break;
    end += n;
  }
  return s.substr(0, end);
}

// A shown value: its first `max` bytes escaped by `rules`, in quotes when
// `quoted`, then the cut mark when it was longer.
std::string shown(std::string_view s, unsigned rules, bool quoted, size_t max = kShownBytes) {
  bool cut;
  const std::string_view head = shortened(s, max, cut);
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
  append_escaped(out, s, kDelAndC1 | kInvisible);
  return out;
}

std::string shown_value(std::string_view s, size_t max_bytes) {
  return shown(s, kBackslash | kDelAndC1 | kInvisible | kReplaceInvalid, false, max_bytes);
}

std::string shown_escaped(std::string_view s) {
  return shown(s, kQuoteAndBackslash | kDelAndC1 | kInvisible | kReplaceInvalid, false);
}

std::string shown_quoted(std::string_view s) {
  return shown(s, kQuoteAndBackslash | kDelAndC1 | kInvisible | kReplaceInvalid, true);
}

std::string shown_path(const std::filesystem::path& path) {
  return shown_value(path.string(), kShownPathBytes);
}

}  // namespace quarvelle
