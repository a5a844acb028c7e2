/*
 * Parses version strings and orders them, build metadata included. Numbers stay digit strings
 * throughout, so no integer type limits their length. Parsing cuts off the build metadata, then
 * the pre-release, and checks the core before either list; the checking helpers return a problem
 * text, empty on success, which parse turns into its error. Comparison walks core, pre-release and
 * build metadata and stops at the first difference. Between two parsed versions, a result of 0
 * means identical text.
 */
#include "quarvelle/src/engine/semver.h"

#include <algorithm>
#include <cstdio>

#include "quarvelle/src/format/escape.h"

namespace quarvelle {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for an empty string, so that never counts as a number.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// 'v' for a printable character, else its byte value in hex.
std::string describe(char c) {
  // Without the cast, a byte from 0x80 up would be negative where char is signed and print as more
  // than two hex digits.
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Keeps empty parts, which callers rely on to refuse them: "1..2" gives three parts and "" gives
// one. The views borrow from the input.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string check_number(std::string_view s, const char* what) {
  if (s.empty()) return std::string(what) + " number is empty";
  for (char c : s) {
    if (!is_digit(c)) return "unexpected character " + describe(c) + " in " + what + " number";
  }
  // A lone "0" is valid; "01" is not.
  if (s.size() > 1 && s[0] == '0') return std::string(what) + " number has a leading zero";
  return "";
}

// Appends as it goes, so after a problem `out` may hold the earlier identifiers; parse then drops
// the whole version.
std::string parse_identifiers(std::string_view s, bool numeric_leading_zero_ok, const char* what,
                              std::vector<std::string>& out) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return std::string("empty ") + what + " identifier";
    for (char c : id) {
      if (!is_ident_char(c)) return "unexpected character " + describe(c) + " in " + what;
    }
    // Only purely numeric identifiers are held to this: "01" is refused where "0a" passes.
    if (!numeric_leading_zero_ok && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::string(what) + " identifier " + shown_value(id) + " has a leading zero";
    }
    out.emplace_back(id);
  }
  return "";
}

// Digit strings by value: leading zeros dropped, then length, then digits.
int compare_numeric(std::string_view a, std::string_view b) {
  // With no nonzero digit the search gives npos, which min cuts to the size; "000" then becomes
  // empty and equals "0".
  const size_t za = std::min(a.find_first_not_of('0'), a.size());
  const size_t zb = std::min(b.find_first_not_of('0'), b.size());
  a.remove_prefix(za);
  b.remove_prefix(zb);
  // Without leading zeros the longer number is the larger: "10" beats "9" although '1' sorts
  // before '9'.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_text(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// One identifier of a pre-release or build list. In build metadata, equal
// values with different zero padding order by length (1 < 01).
int compare_identifier(std::string_view a, std::string_view b, bool by_length_too) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    if (int c = compare_numeric(a, b)) return c;
    if (by_length_too && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  // A numeric identifier orders below one with any other character: 99 < a.
  if (na != nb) return na ? -1 : 1;
  return compare_text(a, b);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                  bool by_length_too) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a[i], b[i], by_length_too)) return c;
  }
  // With an equal common part, the shorter list is lower: alpha < alpha.1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back('.');
    out += ids[i];
  }
  return out;
}

}  // namespace

Expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  if (text.empty()) return unexpected(std::string("empty version"));
  SemVer v;
  std::string_view rest = text;

  // The core holds no "-" or "+", so the first "+" starts the build
  // metadata and the first "-" before it the pre-release.
  std::string_view build;
  // Tells "1.0.0+" from "1.0.0": the view is empty in both, but the flag sends the first to
  // parse_identifiers, which refuses it. has_pre does the same for "1.0.0-".
  bool has_build = false;
  // The "+" must be cut first, because build metadata may contain "-": "1.0.0+a-b" has no
  // pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  std::string_view pre;
  bool has_pre = false;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  const std::vector<std::string_view> core = split_dots(rest);
  static const char* const kNames[] = {"major", "minor", "patch"};
  for (size_t i = 0; i < core.size() && i < 3; ++i) {
    std::string problem = check_number(core[i], kNames[i]);
    if (!problem.empty()) return unexpected(std::move(problem));
  }
  if (core.size() != 3) {
    return unexpected(std::string("expected three numbers separated by \".\""));
  }
  v.major = std::string(core[0]);
  v.minor = std::string(core[1]);
  v.patch = std::string(core[2]);

  if (has_pre) {
    std::string problem = parse_identifiers(pre, false, "pre-release", v.pre);
    if (!problem.empty()) return unexpected(std::move(problem));
  }
  if (has_build) {
    std::string problem = parse_identifiers(build, true, "build metadata", v.build);
    if (!problem.empty()) return unexpected(std::move(problem));
  }
  return v;
}

// Gives back the exact text of a parsed version, since parse stores every part unchanged.
std::string SemVer::to_string() const {
  std::string out = major + "." + minor + "." + patch;
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

int compare(const SemVer& a, const SemVer& b) {
  if (int c = compare_numeric(a.major, b.major)) return c;
  if (int c = compare_numeric(a.minor, b.minor)) return c;
  if (int c = compare_numeric(a.patch, b.patch)) return c;
  // No pre-release orders above any pre-release of the same version.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // No length tie-break is needed here, as parse refuses zero-padded numbers in a pre-release;
  // build metadata allows them, hence the true below.
  if (int c = compare_lists(a.pre, b.pre, false)) return c;
  // No build metadata orders below any build metadata.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_lists(a.build, b.build, true);
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare(a, b) <=> 0; }

}  // namespace quarvelle
