// Feeds bytes to read_manifest: as they are, or compressed first (so that
// the reader behind the decoder is reached), or compressed and then cut or
// followed by more bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarvelle/src/format/records.h"

namespace {

std::string gzip(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    __builtin_trap();
  }
  // With deflateBound's room, a single Z_FINISH call can end the stream.
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string bytes;
  switch (data[0] % 4) {
    case 0:
      bytes.assign(rest);
      break;
    case 1:
      bytes = gzip(rest);
      break;
    case 2:
      bytes = gzip(rest);
      // Cuts 0 to 63 bytes and leaves at least one: 42 selects this case (42 % 4 = 2) and cuts 42
      // / 4 = 10.
      bytes.resize(bytes.size() - (data[0] / 4) % bytes.size());
      break;
    default:
      // Appends 1 to 64 bytes after the complete gzip stream.
      bytes = gzip(rest) + std::string(1 + data[0] / 4, 'x');
  }
  quarvelle::Result<quarvelle::Manifest> manifest = quarvelle::read_manifest(bytes);
  // An accepted manifest must carry the known schema, and a refused one must fail as kMalformed.
  if (manifest.ok() && manifest->schema != quarvelle::kManifestSchema) __builtin_trap();
  if (!manifest.ok() && manifest.error().kind() != quarvelle::ErrorKind::kMalformed) {
    __builtin_trap();
  }
  return 0;
}
