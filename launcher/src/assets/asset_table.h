// The page's files as compiled into the launcher: each file of ui/ is one
// entry keyed by its path ("/app.js"), stored as a Brotli stream, plus the
// content-security-policy hash sources that widen the policy of HTML pages.
//
// Ownership: the table only points at static data (the generated source) or
// at data the caller keeps alive for the table's lifetime.
// Thread: immutable; get() keeps its state on the caller's stack, so any
// thread may read at any time.
#ifndef LAUNCHER_ASSETS_ASSET_TABLE_H_
#define LAUNCHER_ASSETS_ASSET_TABLE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct AssetEntry {
  std::string_view path;    // begins with "/", relative to the page folder
  std::string_view stored;  // the file's Brotli stream
};

enum class CspHashKind { kScript, kStyle };

struct CspHashSource {
  CspHashKind kind;
  std::string_view source;  // e.g. "'sha256-...='"
};

struct PageCspHashes {
  std::string_view path;  // an HTML page, e.g. "/index.html"
  std::span<const CspHashSource> hashes;
};

// The largest file the table will unpack; the page is a few hundred KB.
inline constexpr size_t kMaxAssetSize = 64u << 20;

class EmbeddedAssetTable {
 public:
  // `entries` must be sorted by path (byte order) without repeats.
  EmbeddedAssetTable(std::span<const AssetEntry> entries,
                     std::span<const CspHashSource> global_hashes,
                     std::span<const PageCspHashes> page_hashes)
      : entries_(entries), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // The unpacked bytes of the entry whose path equals `path` byte for byte.
  // A missing path, and a stream that is malformed, ends early, has bytes
  // after its end or unpacks beyond kMaxAssetSize, all give none. Nothing is
  // cached: every call decodes again.
  std::optional<std::string> get(std::string_view path) const;

  // The global hash list, then the per-page list of `path` if it has one.
  std::vector<CspHashSource> csp_hashes(std::string_view path) const;

  // Every (path, stored stream) pair, in path order.
  std::span<const AssetEntry> walk() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const CspHashSource> global_hashes_;
  std::span<const PageCspHashes> page_hashes_;
};

// Decodes one whole Brotli stream; none on any defect (see get()).
std::optional<std::string> brotli_decode(std::string_view stream, size_t max_size = kMaxAssetSize);

}  // namespace launcher

#endif  // LAUNCHER_ASSETS_ASSET_TABLE_H_
