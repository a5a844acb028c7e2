// Unpacking a package (already signed, but a publisher's mistake must not
// write outside the new folder either) never crashes, and whatever it
// writes stays inside its destination.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/src/self_update/bundle.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed, so that the clean-up at exit can still use it.
  static const fs::path& root = *[] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-bundle-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    std::atexit([] { fs::remove_all(root); });
    return new fs::path(pattern);
  }();
  const fs::path dest = root / "dest" / "bundle";
  fs::remove_all(root / "dest");
  fs::create_directories(dest);
  launcher::UnpackLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_entries = 256;
  (void)launcher::unpack_bundle(std::string_view(reinterpret_cast<const char*>(data), size), dest,
                                limits);
  // Nothing beside the destination.
  for (const auto& entry : fs::directory_iterator(root / "dest")) {
    if (entry.path() != dest) std::abort();
  }
  return 0;
}
