/*
 * Compresses a whole byte string in memory with one zlib deflate call into a buffer sized
 * beforehand, so there is no output loop.
 */
#include "quarvelle/testing/gzip.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quarvelle::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "gzip_bytes: %s\n", what);
  std::abort();
}

struct DeflateDeleter {
  void operator()(z_stream* zs) const {
    deflateEnd(zs);
    delete zs;
  }
};

}  // namespace

std::string gzip_bytes(std::string_view bytes) {
  std::unique_ptr<z_stream, DeflateDeleter> zs(new z_stream{});
  // The 16 added to the window bits makes zlib write a gzip header and trailer.
  if (deflateInit2(zs.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    // Released first, since the deleter would call deflateEnd on a stream that was never set up.
    delete zs.release();
    die("deflateInit2");
  }
  std::string out(deflateBound(zs.get(), bytes.size()) + 32, '\0');
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs->avail_in = static_cast<uInt>(bytes.size());
  zs->next_out = reinterpret_cast<Bytef*>(out.data());
  zs->avail_out = static_cast<uInt>(out.size());
  if (deflate(zs.get(), Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(zs->total_out);
  return out;
}

}  // namespace quarvelle::testing
