/*
 * Parses version text into numbers and identifier lists, writes it back, and orders two versions.
 * Parsing cuts the text from the right, first build metadata, then pre-release, and reads what
 * remains as three numbers. Comparison depends on the parser's strictness, since pre-release
 * numbers without leading zeros can be ordered as text.
 */
#include "launcher/src/config/semver.h"

#include <limits>

namespace launcher {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool parse_number(std::string_view s, uint64_t* out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. The
    // largest accepted value is 18446744073709551615; with a final 6 instead of 5 it is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool split_idents(std::string_view s, bool numeric_rules, std::vector<std::string>* out) {
  size_t start = 0;
  // Runs one step past the end so that the last identifier is closed like the others: "beta.2"
  // yields "beta" at i = 4 and "2" at i = 6. Empty text yields an empty identifier and is refused,
  // which rules out "1.2.3-".
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '.') continue;
    std::string_view id = s.substr(start, i - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
    }
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out->emplace_back(id);
    start = i + 1;
  }
  return true;
}

int compare_ident(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros, the longer number is the larger, so "2" ranks below "11". Nothing is
    // converted, so long identifiers cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below one with letters or hyphens.
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int c = compare_ident(a[i], b[i]);
    if (c) return c;
  }
  // When all shared identifiers are equal, the shorter list ranks lower: "alpha" comes before
  // "alpha.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + join(pre);
  if (!build.empty()) s += "+" + join(build);
  return s;
}

quarvelle::Expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&](const char* why) {
    return quarvelle::unexpected(std::string("invalid version \"") + std::string(text) +
                                 "\": " + why);
  };
  SemVer v;
  std::string_view core = text;
  // The plus must be cut off before looking for a dash, because build metadata may contain dashes:
  // "1.0.0+a-b" has no pre-release.
  size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!split_idents(core.substr(plus + 1), false, &v.build)) return fail("bad build metadata");
    core = core.substr(0, plus);
  }
  size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!split_idents(core.substr(dash + 1), true, &v.pre)) return fail("bad pre-release");
    core = core.substr(0, dash);
  }
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? core.find('.', start) : core.size();
    if (end == std::string_view::npos) return fail("expected major.minor.patch");
    if (!parse_number(core.substr(start, end - start), fields[i])) return fail("bad number");
    start = end + 1;
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  const uint64_t av[] = {a.major, a.minor, a.patch};
  const uint64_t bv[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
  }
  // A version without pre-release ranks above one with it.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  int c = compare_lists(a.pre, b.pre);
  if (c) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace launcher
