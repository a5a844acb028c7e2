// The path rules never crash, and a path they accept always joins to a
// location under the root.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "quarvelle/src/paths/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  const auto rule = quarvelle::check_relative_path(rel);
  const std::filesystem::path root = "/install/root";
  auto joined = quarvelle::safe_join(root, rel);
  if (joined.ok() != !rule.has_value()) std::abort();
  if (!joined.ok()) return 0;

  // Lexically under the root: same leading components, at least one more,
  // and nothing that climbs back out or restarts from "/".
  const std::filesystem::path& p = *joined;
  auto it = p.begin();
  for (const auto& part : root) {
    if (it == p.end() || *it != part) std::abort();
    ++it;
  }
  if (it == p.end()) std::abort();
  for (; it != p.end(); ++it) {
    if (*it == ".." || *it == "." || it->empty() || it->is_absolute()) std::abort();
  }
  if (p.lexically_normal() != p) std::abort();
  return 0;
}
