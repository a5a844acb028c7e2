#include "quarvelle/src/format/records.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "quarvelle/src/format/escape.h"

namespace quarvelle {
namespace {

struct InflateEnd {
  void operator()(z_stream* zs) const {
    inflateEnd(zs);
    delete zs;
  }
};
using InflateStream = std::unique_ptr<z_stream, InflateEnd>;

constexpr size_t kInflateBlock = 64 * 1024;

UpdateError gzip_error(std::string_view what) {
  return UpdateError::malformed("manifest gzip: " + std::string(what));
}

std::string zlib_message(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return zError(rc);
}

// A growing byte buffer on malloc: realloc can move large blocks by
// remapping their pages, so growing to hundreds of MiB neither copies nor
// touches the bytes again.
class GrowBuffer {
 public:
  char* data() { return data_.get(); }
  size_t capacity() const { return capacity_; }
  // Grows the capacity to `want` bytes; false when memory runs out.
  bool grow(size_t want) {
    char* p = static_cast<char*>(std::realloc(data_.get(), want));
    if (p == nullptr) return false;
    data_.release();
    data_.reset(p);
    capacity_ = want;
    return true;
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t capacity_ = 0;
};

// Decodes one gzip member and reads the manifest text from at most `cap`
// bytes of its output. Output beyond `cap` is not read: the text is then
// cut at `cap` bytes and neither the rest of the stream nor its trailer is
// looked at. A stream that fits is checked to the end (its CRC and length
// included), and bytes after it are an error.
Result<Manifest> parse_gzip_manifest(std::string_view in, size_t cap) {
  auto raw = std::make_unique<z_stream>();                   // zeroed: default allocators
  const int init = inflateInit2(raw.get(), 16 + MAX_WBITS);  // gzip wrapper only
  if (init != Z_OK) return gzip_error(zlib_message(*raw, init));
  InflateStream zs(raw.release());

  // One byte more than the cap tells a stream that goes on past it.
  const size_t limit = cap + 1;
  GrowBuffer out;
  size_t produced = 0;
  size_t fed = 0;  // input bytes handed to zlib so far
  bool ended = false;
  while (produced < limit) {
    if (zs->avail_in == 0 && fed < in.size()) {
      const size_t n = std::min<size_t>(in.size() - fed, UINT_MAX);
      zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs->avail_in = static_cast<uInt>(n);
      fed += n;
    }
    if (produced == out.capacity() &&
        !out.grow(std::min(limit, std::max(kInflateBlock, out.capacity() * 2)))) {
      return UpdateError::io(ENOMEM);
    }
    const size_t room = std::min<size_t>(out.capacity() - produced, UINT_MAX);
    zs->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs->avail_out = static_cast<uInt>(room);
    const int rc = inflate(zs.get(), Z_NO_FLUSH);
    produced += room - zs->avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc == Z_OK) continue;
    // Output room and input are both given above, so a stalled stream has
    // run out of input.
    if (rc == Z_BUF_ERROR && zs->avail_in == 0) return gzip_error("unexpected end of file");
    return gzip_error(zlib_message(*zs, rc));
  }
  if (produced <= cap) {
    if (!ended) return gzip_error("unexpected end of file");
    if (zs->avail_in > 0 || fed < in.size()) {
      return gzip_error("trailing data after the gzip stream");
    }
  }
  zs.reset();
  JsonResult<Manifest> manifest =
      parse_manifest(std::string_view(out.data(), std::min(produced, cap)));
  if (!manifest.ok()) return UpdateError::malformed("manifest: " + manifest.error().message);
  return std::move(manifest).value();
}

}  // namespace

JsonResult<Pointer> parse_pointer(std::string_view json) { return read_record<Pointer>(json); }

JsonResult<Manifest> parse_manifest(std::string_view json) { return read_record<Manifest>(json); }

JsonResult<Installed> parse_installed(std::string_view json) {
  return read_record<Installed>(json);
}

Result<Pointer> read_pointer(std::string_view json) {
  JsonResult<Pointer> pointer = parse_pointer(json);
  if (!pointer.ok()) return UpdateError::malformed("pointer: " + pointer.error().message);
  return std::move(pointer).value();
}

Result<Manifest> read_manifest(std::string_view gzip_bytes) {
  QV_ASSIGN_OR_RETURN(Manifest manifest, parse_gzip_manifest(gzip_bytes, kMaxManifestText));
  if (manifest.schema != kManifestSchema) {
    return UpdateError::malformed("unknown manifest schema " + shown_quoted(manifest.schema));
  }
  return manifest;
}

std::string write_installed_json(const Installed& installed) {
  return write_record(installed, JsonStyle::kPretty);
}

std::string chunk_debug(const Chunk& chunk) {
  return "Chunk(" + shown_quoted(chunk.id) + ", " + std::to_string(chunk.size) + ", " +
         std::to_string(chunk.stored_size) + ")";
}

std::string chunk_store_key(const Chunk& chunk) {
  return "ue5/chunks/" + chunk.id.substr(0, 2) + "/" + chunk.id + "." +
         (chunk.stored_size < chunk.size ? "zst" : "bin");
}

std::string manifest_key(std::string_view platform, std::string_view build_id) {
  return "ue5/builds/" + std::string(platform) + "/" + std::string(build_id) + "/manifest.json.gz";
}

}  // namespace quarvelle
