// Request URLs come from the web view; the serving rules and the Brotli
// reader must take any bytes without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/src/assets/asset_serving.h"
#include "launcher/src/assets/asset_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> key = launcher::asset_key_for_url(in, "brackenhue://localhost");
  if (key && (key->empty() || (*key)[0] != '/')) __builtin_trap();
  (void)launcher::content_type_for(in);
  static const std::vector<launcher::CspHashSource> kHashes = {
      {launcher::CspHashKind::kScript, "'sha256-x'"},
      {launcher::CspHashKind::kStyle, "'sha256-y'"}};
  (void)launcher::content_security_policy(in, kHashes);
  (void)launcher::brotli_decode(in, 1u << 20);
  return 0;
}
