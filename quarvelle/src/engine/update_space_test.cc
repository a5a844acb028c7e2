// A whole update on a file system with no more free space than the plan's
// need_bytes, which the plan calls the peak: it must finish, also on many
// workers with the largest chunks, where the workers' chunks in flight
// would take more than the plan counts on.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"
#include "quarvelle/testing/publisher.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::kMiB;

// The bytes free to an unprivileged writer on the file system of `path`.
uint64_t free_bytes(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// A first install of files of one 16 MiB chunk each on eight workers, on a
// memory file system of its own filled (outside the install folder) until
// exactly the plan's need_bytes is free.
TEST(UpdateSpaceTest, EightWorkersWithLargeChunksFitInExactlyTheNeedOfThePlan) {
  testing::TempDir store_dir;
  testing::Publisher pub(store_dir.path());
  testing::BuildSpec spec;
  spec.build_id = "big";
  spec.chunk_size = 16 * kMiB;
  spec.launch_path = "Game.app";
  spec.files.push_back(
      {"Game.app/Contents/MacOS/Game", testing::noise_bytes(16 * kMiB, 1), true, {}});
  for (uint32_t i = 0; i < 9; ++i) {
    spec.files.push_back({"Game.app/Contents/Paks/pak" + std::to_string(i) + ".pak",
                          testing::noise_bytes(16 * kMiB, 10 + i),
                          false,
                          {}});
  }
  auto build = pub.publish_build(spec);
  ASSERT_TRUE(build.ok()) << build.error().text();
  ASSERT_TRUE(pub.publish_pointer(*build, testing::pointer([](auto&) {})).ok());
  const TrustedKeys keys = parse_trusted_keys(pub.trusted_keys_json()).value();
  const DirStore store(store_dir.path().string());
  const testing::Tree want = testing::install_tree(spec, *build, 1);

  testing::TempDir mount_point;
  const fs::path fs_dir = mount_point.path();
  const fs::path root = fs_dir / "game";
  // The plan of a first install does not look at the drive's space.
  auto planned = check_channel(store, keys, "stable", testing::kTestLauncherVersion, root);
  ASSERT_TRUE(planned.ok()) << planned.error().text();
  const uint64_t need = planned->plan.need_bytes;
  ASSERT_EQ(need % 4096, 0u) << "chunks of whole pages";

  testing::TmpfsEnd end = testing::run_on_tmpfs(fs_dir, need + 4 * kMiB, [&]() -> std::string {
    auto checked = check_channel(store, keys, "stable", testing::kTestLauncherVersion, root);
    if (!checked.ok()) return "check: " + checked.error().text();
    const Plan& plan = checked->plan;
    if (plan.need_bytes != need) return "another plan on the tmpfs";
    // Take all but need_bytes of the free space, outside the install folder.
    const uint64_t free = free_bytes(fs_dir);
    if (free < need) return "the tmpfs has only " + std::to_string(free) + " bytes free";
    if (free > need) {
      const int fd = ::open((fs_dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const int err = fd < 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(free - need));
      if (fd >= 0) ::close(fd);
      if (err != 0) return std::string("filler: ") + std::strerror(err);
    }
    if (free_bytes(fs_dir) != need) {
      return "the filler left " + std::to_string(free_bytes(fs_dir)) + " bytes free, not " +
             std::to_string(need);
    }

    const UpdateTarget target{checked->pointer.channel, checked->manifest, checked->manifest_bytes,
                              checked->pointer.seq};
    const CancelFlag never{false};
    Status applied = apply_update(root, store, target, plan, testing::test_options(8), {}, never,
                                  testing::test_hooks());
    if (!applied.ok()) return "update: " + applied.error().text();
    ::testing::AssertionResult same = testing::same_tree(testing::snapshot(root), want);
    return same ? "" : same.message();
  });
  if (!end.mounted)
    GTEST_SKIP() << "no file system of a chosen size can be made here: " << end.text;
  EXPECT_EQ(end.text, "");
}

// An update that needs no chunk (here a re-run of the installed build)
// passes the space check with nothing free, but its records still need a
// few KiB: on a full drive it fails with a text that names the file it
// could not write, and the old build stays whole.
TEST(UpdateSpaceTest, ANoChunkUpdateOnAFullDriveNamesTheFileItCouldNotWrite) {
  testing::GameStore game;
  game.point_to(1);
  const DirStore store(game.dir().string());
  const testing::Tree want = testing::install_tree(game, 1);
  testing::TempDir mount_point;
  const fs::path fs_dir = mount_point.path();
  const fs::path root = fs_dir / "game";

  // Room for the install and for the plan's margin of a first install.
  auto planned = check_channel(store, game.keys(), "stable", testing::kTestLauncherVersion, root);
  ASSERT_TRUE(planned.ok()) << planned.error().text();
  const uint64_t room = planned->plan.need_bytes + 4 * kMiB;
  testing::TmpfsEnd end = testing::run_on_tmpfs(fs_dir, room, [&]() -> std::string {
    auto installed = testing::check_and_apply(store, game.keys(), root);
    if (!installed.ok()) return "install: " + installed.error().text();
    auto checked = check_channel(store, game.keys(), "stable", testing::kTestLauncherVersion, root);
    if (!checked.ok()) return "check: " + checked.error().text();
    if (checked->plan.need_bytes != 0) return "the re-run needs chunks";
    // Fill the drive, outside the install folder.
    const uint64_t free = free_bytes(fs_dir);
    const int fd = ::open((fs_dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int err = fd < 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(free));
    if (fd >= 0) ::close(fd);
    if (err != 0) return std::string("filler: ") + std::strerror(err);
    if (free_bytes(fs_dir) != 0) return "the filler left room";

    const UpdateTarget target{checked->pointer.channel, checked->manifest, checked->manifest_bytes,
                              checked->pointer.seq};
    const CancelFlag never{false};
    Status applied = apply_update(root, store, target, checked->plan, testing::test_options(), {},
                                  never, testing::test_hooks());
    if (applied.ok()) return "the update wrote its records on a full drive";
    const std::string text = applied.error().text();
    const std::string named = (staging_dir(root) / "manifest.json.gz.tmp").string() + ": " +
                              UpdateError::io(ENOSPC).text();
    if (text != named) return "the update failed with \"" + text + "\", not \"" + named + "\"";
    ::testing::AssertionResult same =
        testing::same_tree(testing::without_staging(testing::snapshot(root)), want);
    return same ? "" : same.message();
  });
  if (!end.mounted)
    GTEST_SKIP() << "no file system of a chosen size can be made here: " << end.text;
  EXPECT_EQ(end.text, "");
}

}  // namespace
}  // namespace quarvelle
