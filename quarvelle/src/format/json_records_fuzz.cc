// Feeds any bytes to the JSON reader and every record reader; a text that
// reads must write back and read again as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarvelle/src/format/json.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/format/record.h"
#include "quarvelle/src/format/records.h"

namespace {

using namespace quarvelle;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename T>
void round_trip(const JsonResult<T>& read) {
  if (!read.ok()) {
    check(read.error().message.find(" at line ") != std::string::npos);
    return;
  }
  for (JsonStyle style : {JsonStyle::kPretty, JsonStyle::kCompact}) {
    JsonResult<T> back = read_record<T>(write_record(*read, style));
    check(back.ok() && *back == *read);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(parse_json(text));
  round_trip(parse_pointer(text));
  round_trip(parse_manifest(text));
  round_trip(parse_installed(text));
  return 0;
}
