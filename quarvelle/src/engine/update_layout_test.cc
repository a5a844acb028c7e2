// Whole updates between builds in which a path turns from a folder into a
// file or back: with something of the player's in the way, and with the
// staging an interrupted update of another layout left behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"
#include "quarvelle/testing/publisher.h"

namespace quarvelle {

void PrintTo(const UpdateError& e, std::ostream* os) { *os << e.debug(); }

namespace {

namespace fs = std::filesystem;
using testing::BuildSpec;
using testing::SourceFile;
using testing::Tree;

// A build of the game binary and `files`.
BuildSpec layout_build(const std::string& id, std::vector<SourceFile> files) {
  BuildSpec s;
  s.build_id = id;
  s.chunk_size = 1024;
  s.launch_path = "Game.app";
  s.files = {{"Game.app/Contents/MacOS/Game", testing::noise_bytes(1500, 7), true, {}}};
  s.files.insert(s.files.end(), files.begin(), files.end());
  return s;
}

class UpdateLayoutTest : public ::testing::Test {
 protected:
  UpdateLayoutTest() : pub_(store_dir_.path()) {
    keys_ = parse_trusted_keys(pub_.trusted_keys_json()).value();
  }

  const fs::path& root() const { return root_.path(); }

  // Publishes `spec` and points "stable" at it with sequence number `seq`.
  void publish(const BuildSpec& spec, uint64_t seq) {
    auto b = pub_.publish_build(spec);
    ASSERT_TRUE(b.ok()) << b.error().text();
    ASSERT_TRUE(pub_.publish_pointer(*b, testing::pointer([&](auto& p) { p.seq = seq; })).ok());
    published_[seq] = {spec, std::move(b).value()};
  }

  Result<CheckResult> update(const ProgressFn& progress = {}, const CancelFlag* cancel = nullptr) {
    return testing::check_and_apply(store_, keys_, root(), testing::test_options(),
                                    testing::test_hooks(), progress, cancel);
  }

  // The folder a finished install of the build published as `seq` leaves.
  Tree install_tree(uint64_t seq) {
    const auto& [spec, build] = published_.at(seq);
    return testing::install_tree(spec, build, seq);
  }

  Tree tree() const { return testing::snapshot(root()); }

  testing::TempDir store_dir_;
  testing::TempDir root_;
  testing::Publisher pub_;
  TrustedKeys keys_;
  DirStore store_{store_dir_.path().string()};
  std::map<uint64_t, std::pair<BuildSpec, testing::PublishedBuild>> published_;
};

// A folder that becomes a file, or a file where a folder goes, with
// something of the player's in the way, or a file the update removes that
// the player turned into a folder (or whose folder the player turned into a
// file): the update stops before its commit point, names what is in the
// way and leaves the folder and the player's file as they were; once the
// player moves it, the update finishes.
TEST_F(UpdateLayoutTest, SomethingInTheWayOfANewFileOrFolderStopsBeforeTheCommit) {
  const BuildSpec b1 = layout_build("b1", {{"swap/inner.bin", "inner", false, {}},
                                           {"Movies/intro.mp4", "an intro", false, {}},
                                           {"Config/preset", "a preset", false, {}}});
  const BuildSpec b2 = layout_build("b2", {{"swap", "now a file", false, {}},
                                           {"mods/a.pak", "a pak", false, {}},
                                           {"Config/preset/x.ini", "now a folder", false, {}}});
  const std::string r = root().string();
  const std::string move_it =
      ", which is not part of the game: move it elsewhere, then update again";
  const struct {
    const char* name;
    std::string replaced;  // the build's file or folder the player took away first
    std::string stray;     // the player's file
    std::string error;
  } cases[] = {
      {"a stray file in a folder that becomes a file", "", "swap/.DS_Store",
       "the new build needs " + r + "/swap as a file, but it is a folder that holds " + r +
           "/swap/.DS_Store" + move_it},
      {"a file of the player's where a folder goes", "", "mods",
       "the new build needs " + r + "/mods as a folder, but it is a file" + move_it},
      {"a folder of the player's where a dropped file was", "Movies/intro.mp4",
       "Movies/intro.mp4/notes.txt",
       "the update removes the old build's file " + r +
           "/Movies/intro.mp4, but it is a folder that holds " + r + "/Movies/intro.mp4/notes.txt" +
           move_it},
      {"a folder of the player's where a file that becomes a folder was", "Config/preset",
       "Config/preset/mine.ini",
       "the update removes the old build's file " + r +
           "/Config/preset, but it is a folder that holds " + r + "/Config/preset/mine.ini" +
           move_it},
      {"a file of the player's where a dropped file's folder was", "Movies", "Movies",
       "the update removes the old build's file " + r + "/Movies/intro.mp4, but " + r +
           "/Movies is a file" + move_it},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    publish(b1, 1);
    auto first = update();
    ASSERT_TRUE(first.ok()) << first.error().text();
    if (!c.replaced.empty()) fs::remove_all(root() / c.replaced);
    testing::put_file(root() / c.stray, "the player's");
    const Tree before = tree();

    publish(b2, 2);
    auto blocked = update();
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), UpdateError::refused(c.error)) << blocked.error().text();
    EXPECT_TRUE(testing::same_tree(testing::without_staging(tree()), before));
    EXPECT_FALSE(fs::exists(state_dir(root()) / "journal.json"));

    auto check = check_channel(store_, keys_, "stable", testing::kTestLauncherVersion, root());
    ASSERT_TRUE(check.ok()) << check.error().text();
    EXPECT_EQ(check->installed->build_id, "b1");
    EXPECT_FALSE(check->up_to_date);

    EXPECT_EQ(testing::file_text(root() / c.stray), "the player's");
    fs::remove_all(root() / (c.replaced.empty() ? c.stray : c.replaced));  // the player moves it
    auto done = update();
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_TRUE(testing::same_tree(tree(), install_tree(2)));
  }
}

// A game folder the player moved to another drive, leaving a link in its
// place: the new files cannot be renamed into it, so the update stops
// before its commit point, names the folder and leaves both drives as they
// were; once the folder is back, the update finishes.
TEST_F(UpdateLayoutTest, AGameFolderOnAnotherDriveStopsBeforeTheCommit) {
  testing::TempDir other("/dev/shm");
  struct stat here, there;
  ASSERT_EQ(::stat(root().c_str(), &here), 0);
  if (::stat(other.path().c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system apart from " << root()
                 << ": no second drive to move a game folder to";
  }
  publish(layout_build("b1", {{"Content/Paks/pak0.pak", "pak 0", false, {}}}), 1);
  ASSERT_TRUE(update().ok());
  const fs::path paks = root() / "Content/Paks";
  const fs::path moved = other.path() / "Paks";
  fs::copy(paks, moved, fs::copy_options::recursive);
  fs::remove_all(paks);
  fs::create_directory_symlink(moved, paks);
  const Tree before = tree();
  const Tree moved_before = testing::snapshot(moved);

  publish(layout_build("b2", {{"Content/Paks/pak0.pak", "pak 0, changed", false, {}},
                              {"Content/Paks/pak1.pak", "pak 1", false, {}}}),
          2);
  auto blocked = update();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(),
            UpdateError::refused("the new build puts files in " + paks.string() +
                                 ", but it is on another drive than the install folder: move "
                                 "that folder back onto the install folder's drive, then update "
                                 "again"))
      << blocked.error().text();
  EXPECT_TRUE(testing::same_tree(testing::without_staging(tree()), before));
  EXPECT_TRUE(testing::same_tree(testing::snapshot(moved), moved_before));
  EXPECT_FALSE(fs::exists(state_dir(root()) / "journal.json"));
  auto check = check_channel(store_, keys_, "stable", testing::kTestLauncherVersion, root());
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_EQ(check->installed->build_id, "b1");

  fs::remove(paks);  // the player moves the folder back
  fs::copy(moved, paks, fs::copy_options::recursive);
  fs::remove_all(moved);
  auto done = update();
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(2)));
}

// An update stopped just before its commit leaves staging in its build's
// layout; the next update, to a build where those paths swap back, clears
// what is in its way and finishes.
TEST_F(UpdateLayoutTest, LeftoverStagingOfAnotherLayoutIsCleared) {
  publish(layout_build("b1", {{"flip", "a file", false, {}}, {"swap/inner.bin", "in", false, {}}}),
          1);
  ASSERT_TRUE(update().ok());

  publish(layout_build(
              "b2", {{"flip/x.bin", "now a folder", false, {}}, {"swap", "now a file", false, {}}}),
          2);
  CancelFlag stop{false};
  auto stop_after_assembly = [&](Progress p) {
    if (p.phase == Phase::kAssembling && p.total > 0 && p.done == p.total) stop = true;
  };
  auto paused = update(stop_after_assembly, &stop);
  ASSERT_FALSE(paused.ok());
  ASSERT_EQ(paused.error(), UpdateError::cancelled());
  const fs::path staged = staging_files_dir(root());
  ASSERT_TRUE(fs::is_regular_file(staged / "flip/x.bin"));
  ASSERT_TRUE(fs::is_regular_file(staged / "swap"));

  publish(layout_build("b3", {{"flip", "a file again", false, {}},
                              {"swap/inner.bin", "a folder again", false, {}}}),
          3);
  auto done = update();
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_TRUE(testing::same_tree(tree(), install_tree(3)));
}

// Staging is the engine's own scratch folder: whatever of the wrong type
// an earlier run, another program or the player left there is cleared, and
// the update finishes.
TEST_F(UpdateLayoutTest, LeftoverStagingOfTheWrongTypeIsCleared) {
  const BuildSpec b1 = layout_build("b1", {{"a.bin", "a", false, {}}});
  const BuildSpec b2 = layout_build(
      "b2", {{"a.bin", "a", false, {}}, {"new.bin", testing::noise_bytes(700, 3), false, {}}});
  const fs::path staging = staging_dir(root());
  const fs::path chunks = staging_chunks_dir(root());
  testing::TempDir elsewhere;
  testing::put_file(elsewhere.path() / "keep.txt", "not ours");
  const Tree elsewhere_before = testing::snapshot(elsewhere.path());
  const struct {
    const char* name;
    std::function<void(const std::string& new_chunk)> make;
  } cases[] = {
      {"staging is a file", [&](const std::string&) { testing::put_file(staging, "x"); }},
      {"staging is a link",
       [&](const std::string&) {
         fs::create_directories(state_dir(root()));
         fs::create_directory_symlink(elsewhere.path(), staging);
       }},
      {"staging/files is a file",
       [&](const std::string&) { testing::put_file(staging_files_dir(root()), "x"); }},
      {"staging/chunks is a file", [&](const std::string&) { testing::put_file(chunks, "x"); }},
      {"a chunk the update fetches is a folder",
       [&](const std::string& id) { testing::put_file(chunks / id / "inside", "x"); }},
      {"a chunk's temporary file is a folder",
       [&](const std::string& id) { fs::create_directories(chunks / (id + ".tmp")); }},
      {"the staged manifest is a folder",
       [&](const std::string&) { fs::create_directories(staging / "manifest.json.gz"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    publish(b1, 1);
    ASSERT_TRUE(update().ok());
    publish(b2, 2);
    std::string new_chunk;
    for (const FileEntry& f : published_.at(2).second.manifest.files) {
      if (f.path == "new.bin") new_chunk = f.chunks.at(0).id;
    }
    c.make(new_chunk);

    auto done = update();
    EXPECT_TRUE(done.ok()) << done.error().text();
    EXPECT_TRUE(testing::same_tree(tree(), install_tree(2)));
    EXPECT_TRUE(testing::same_tree(testing::snapshot(elsewhere.path()), elsewhere_before));
  }
}

}  // namespace
}  // namespace quarvelle
