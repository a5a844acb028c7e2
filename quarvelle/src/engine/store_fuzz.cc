// Retry-After values come straight from the server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarvelle/src/engine/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto seconds = quarvelle::parse_retry_after(value);
  if (!seconds) return 0;
  // Accepted: an optional "+" and digits that spell exactly this number.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  size_t first = value.find_first_not_of('0');
  std::string digits(first == std::string_view::npos ? "0" : value.substr(first));
  if (digits != std::to_string(*seconds)) std::abort();
  return 0;
}
