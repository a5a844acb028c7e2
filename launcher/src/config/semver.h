// Semantic versions ("0.2.1", "1.0.0-beta.2+build.5"): strict parsing and
// ordering by precedence, with build metadata compared last.
//
// Thread: a value type.
#ifndef LAUNCHER_CONFIG_SEMVER_H_
#define LAUNCHER_CONFIG_SEMVER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/result.h"

namespace launcher {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  std::string to_string() const;
};

// Parses the whole text; no leading "v", no blanks, no leading zeros in
// numbers. The error names what is wrong.
quarvelle::Expected<SemVer, std::string> parse_semver(std::string_view text);

// <0, 0 or >0: precedence order, then build metadata as the last key.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace launcher

#endif  // LAUNCHER_CONFIG_SEMVER_H_
