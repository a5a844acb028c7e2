/*
 * Finds an entry by binary search and unpacks it through a streaming Brotli decoder on each call,
 * and gathers the hash sources that apply to a page. Decoding either yields the complete file or
 * nothing, so a caller never sees partial bytes.
 */
#include "launcher/src/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace launcher {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stream, size_t max_size) {
  DecoderPtr dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return std::nullopt;
  std::string out;
  auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  size_t avail_in = stream.size();
  uint8_t buf[16384];
  for (;;) {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    size_t produced = sizeof buf - avail_out;
    // Checked before appending, so out never exceeds max_size and the subtraction cannot wrap.
    // With max_size 100 and 90 bytes held, a block of 11 is refused and one of 10 is kept.
    if (produced > max_size - out.size()) return std::nullopt;
    out.append(reinterpret_cast<const char*>(buf), produced);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the
        // build stored.
        if (avail_in != 0) return std::nullopt;
        return out;
      // The block buffer is full; the next round empties it again while next_in and avail_in carry
      // on where the decoder stopped.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0) return std::nullopt;  // the stream ends early
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // The search gives the first path not less than the one asked for, which may be a different
  // entry, so equality must be tested too.
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return brotli_decode(it->stored);
}

std::vector<CspHashSource> EmbeddedAssetTable::csp_hashes(std::string_view path) const {
  std::vector<CspHashSource> out(global_hashes_.begin(), global_hashes_.end());
  for (const PageCspHashes& page : page_hashes_) {
    if (page.path == path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

}  // namespace launcher
