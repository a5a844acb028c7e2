// quarvelle-demo-store: publishes a small demo game with the test publisher,
// so a launcher can be tried without the publisher's store.
//
//   quarvelle-demo-store --store DIR --keys FILE [--seconds N] [--game FILE]
//
// Makes a fresh Ed25519 key pair, publishes build "demo-1" (about 4 MB:
// an application bundle whose executable is the demo game program, one
// pak-like file of mixed compressibility, a few small files) into the
// store folder DIR (which must be empty or missing) on channel "stable",
// and writes FILE, a trusted-keys file that trusts exactly that key. The
// private key exists only in this process: nothing can sign for the store
// afterwards, and publishing again means a new key (and a launcher built to
// trust it).
//
// The demo game (quarvelle-demo-game, built with this program; --game
// names another executable) opens no window: started, it notes its
// arguments in <data folder>/Epic/brackenhue/Saved/Logs/demo-game.log,
// stays N seconds (default 8) and ends.
//
// Exit status: 0 published, 1 failed, 2 usage. Test support: never shipped.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/testing/game_store.h"
#include "quarvelle/testing/publisher.h"

namespace quarvelle::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: quarvelle-demo-store --store DIR --keys FILE [--seconds N] [--game FILE]\n";

BuildSpec demo_build(std::string game, unsigned seconds) {
  BuildSpec s;
  s.build_id = "demo-1";
  s.chunk_size = 256 * 1024;  // a few dozen pieces: the progress moves
  s.launch_path = "Game.app";
  s.launch_kind = "mac-app";
  s.created_at = "2026-03-01T12:00:00Z";
  const std::string content = "Game.app/Contents/Resources/brackenhue/Content/";
  s.files = {
      {"Game.app/Contents/MacOS/Game", std::move(game), true, {}},
      {"Game.app/Contents/Resources/demo-seconds", std::to_string(seconds) + "\n", false, {}},
      {"Game.app/Contents/Info.plist",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
       "<key>CFBundleExecutable</key><string>Game</string>\n"
       "<key>CFBundleIdentifier</key><string>com.brackenhue.demo</string>\n"
       "</dict></plist>\n",
       false,
       {}},
      // Pak-like: noise that stays raw and text that compresses.
      {content + "Paks/pakchunk0-Mac.pak",
       noise_bytes(2 * kMiB, 1) + text_block(kMiB, 2),
       false,
       {}},
      {content + "Paks/pakchunk1-Mac.pak",
       noise_bytes(kMiB / 2, 3) + text_block(kMiB / 2, 4),
       false,
       {}},
  };
  for (int i = 0; i < 12; ++i) {
    s.files.push_back({content + "Config/Demo" + std::to_string(i) + ".ini",
                       text_block(2000 + 300 * i, 10 + i),
                       false,
                       {}});
  }
  return s;
}

int run(int argc, char** argv) {
  std::string store;
  std::string keys;
  std::string game_path = QUARVELLE_DEMO_GAME_PATH;
  unsigned seconds = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (a == "--store") {
      store = argv[++i];
    } else if (a == "--keys") {
      keys = argv[++i];
    } else if (a == "--game") {
      game_path = argv[++i];
    } else if (a == "--seconds") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 3600) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      seconds = static_cast<unsigned>(n);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (store.empty() || keys.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::error_code ec;
  if (fs::exists(store, ec) && !fs::is_empty(store, ec)) {
    // Objects signed by another key would mix with these.
    std::fprintf(stderr, "error: %s is not empty\n", store.c_str());
    return 1;
  }

  auto game = read_file(game_path);
  if (!game.ok()) {
    std::fprintf(stderr, "error: the demo game: %s\n", game.error().text().c_str());
    return 1;
  }

  Publisher publisher{fs::path(store)};
  auto build = publisher.publish_build(demo_build(std::move(game).value(), seconds));
  if (!build.ok()) {
    std::fprintf(stderr, "error: %s\n", build.error().text().c_str());
    return 1;
  }
  PointerSpec pointer;
  pointer.published_at = "2026-03-01T12:00:00Z";
  pointer.notes = "The demo build, published on this machine.";
  Status written = publisher.publish_pointer(*build, pointer);
  if (written.ok()) written = write_file(keys, publisher.trusted_keys_json());
  if (!written.ok()) {
    std::fprintf(stderr, "error: %s\n", written.error().text().c_str());
    return 1;
  }
  uint64_t bytes = 0;
  for (const auto& f : build->manifest.files) bytes += f.size;
  std::printf("published build %s (%zu files, %llu bytes) on channel stable in %s\n",
              build->manifest.build_id.c_str(), build->manifest.files.size(),
              static_cast<unsigned long long>(bytes), store.c_str());
  std::printf("trusted key %s written to %s\n", publisher.key_id().c_str(), keys.c_str());
  return 0;
}

}  // namespace
}  // namespace quarvelle::testing

int main(int argc, char** argv) { return quarvelle::testing::run(argc, argv); }
