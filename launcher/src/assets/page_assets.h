// The launcher page (the files of ui/), compiled in by the build.
//
// Thread: immutable static data; any thread.
#ifndef LAUNCHER_ASSETS_PAGE_ASSETS_H_
#define LAUNCHER_ASSETS_PAGE_ASSETS_H_

#include <string_view>

#include "launcher/src/assets/asset_table.h"

namespace launcher {

// The table of ui/: index.html, style.css, app.js and assets/.
const EmbeddedAssetTable& page_asset_table();

// The content-security-policy source of the page script: "'sha256-" +
// Base64 of the SHA-256 of the unpacked /app.js + "'".
extern const std::string_view kPageScriptHash;

}  // namespace launcher

#endif  // LAUNCHER_ASSETS_PAGE_ASSETS_H_
