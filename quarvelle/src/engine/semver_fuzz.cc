// Parsing never crashes; an accepted text is written back unchanged and
// orders equal to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarvelle/src/engine/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two versions side by side, split at the first NUL, to exercise compare.
  const size_t nul = text.find('\0');
  auto a = quarvelle::SemVer::parse(text.substr(0, nul));
  if (!a.ok()) return 0;
  if (a->to_string() != text.substr(0, nul)) std::abort();
  if (quarvelle::compare(*a, *a) != 0) std::abort();
  if (nul == std::string_view::npos) return 0;
  auto b = quarvelle::SemVer::parse(text.substr(nul + 1));
  if (!b.ok()) return 0;
  const int ab = quarvelle::compare(*a, *b);
  if (ab != -quarvelle::compare(*b, *a)) std::abort();
  if ((ab == 0) != (*a == *b)) std::abort();
  return 0;
}
