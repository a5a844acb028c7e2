// How the window's custom scheme answers a request from the embedded asset
// table: which key a URL names, the content type of each file, and the
// Content-Security-Policy header of HTML pages. Pure functions, so the rules
// are tested without a display.
//
// Thread: pure functions over an immutable table; any thread.
#ifndef LAUNCHER_ASSETS_ASSET_SERVING_H_
#define LAUNCHER_ASSETS_ASSET_SERVING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/src/assets/asset_table.h"

namespace launcher {

// The asset key a request URL names, or none when the URL is not of
// `origin` (scheme and host, e.g. "brackenhue://localhost") or its path is
// not valid percent-encoding. The URL is cut at the first "?" or "#"; one
// trailing "/" is stripped; the path is percent-decoded; an empty path
// names "/index.html".
std::optional<std::string> asset_key_for_url(std::string_view url, std::string_view origin);

// The content type of a key, by its extension (HTML, style sheet, script,
// PNG, font, plain text; anything else is binary).
std::string_view content_type_for(std::string_view key);

// `policy` with each hash appended to the sources of its directive
// (script hashes to script-src, style hashes to style-src). Directives are
// split at ";" and sources at blanks; a directive that gets no hash is kept
// as configured, and one that the policy lacks is not added (the policy's
// default-src then still governs).
std::string content_security_policy(std::string_view policy,
                                    const std::vector<CspHashSource>& hashes);

struct AssetResponse {
  int status = 404;  // 200 or 404
  std::string content_type;
  std::string body;
  // Set only for pages (keys ending in ".html").
  std::optional<std::string> content_security_policy;
};

// The answer to `url`: the entry's unpacked bytes with its content type, or
// 404 for a URL that names no entry (a missing key and an entry whose
// stream is damaged alike).
AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view policy,
                          std::string_view origin, std::string_view url);

}  // namespace launcher

#endif  // LAUNCHER_ASSETS_ASSET_SERVING_H_
