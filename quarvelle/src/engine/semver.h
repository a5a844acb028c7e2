// Semantic versions (Semantic Versioning 2.0.0 syntax) and the order the
// launcher gate uses: the usual precedence, then build metadata, which that
// precedence ignores, as a last key so that the order is total.
//
// Numbers of any length are kept as their digit strings and compared
// without converting them, so no value overflows.
//
// Thread: a value type and pure functions.
#ifndef QUARVELLE_ENGINE_SEMVER_H_
#define QUARVELLE_ENGINE_SEMVER_H_

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/result.h"

namespace quarvelle {

struct SemVer {
  // Decimal digits without leading zeros ("0" alone is allowed).
  std::string major;
  std::string minor;
  std::string patch;
  // Identifiers of [0-9A-Za-z-], none empty; all-digit ones have no leading
  // zero. Empty list: no pre-release.
  std::vector<std::string> pre;
  // Identifiers of [0-9A-Za-z-], none empty, leading zeros allowed. Empty
  // list: no build metadata.
  std::vector<std::string> build;

  // Strict: no leading "v", no blanks, nothing before or after. The error is
  // a short message naming the first problem.
  static Expected<SemVer, std::string> parse(std::string_view text);

  // "1.2.3", then "-" and the pre-release, then "+" and the build metadata,
  // each only when present. parse(to_string()) gives the same version back.
  std::string to_string() const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// Negative, zero or positive as a orders below, equal to or above b:
// 1. major, minor, patch by value;
// 2. a version without pre-release above one with it; otherwise identifier
//    by identifier (all-digit ones by value and below the others, the others
//    by ASCII order), the shorter list below;
// 3. a version without build metadata below one with it; otherwise
//    identifier by identifier (all-digit ones by value, then by length so
//    that 1 < 01, and below the others; the others by ASCII order), the
//    shorter list below.
// Zero exactly when the two are equal.
int compare(const SemVer& a, const SemVer& b);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_SEMVER_H_
