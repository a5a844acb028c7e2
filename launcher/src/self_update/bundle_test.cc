// Unpacking packages written with libarchive, hostile ones included, and
// the exchange of a new bundle with the running one.
#include "launcher/src/self_update/bundle.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "launcher/src/self_update/testing/update_kit.h"
#include "launcher/src/self_update/update_feed.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::describe;
using quarvelle::testing::file_text;
using quarvelle::testing::put_file;
using quarvelle::testing::snapshot;
using quarvelle::testing::TempDir;
using testing::bundle_entries;
using testing::PackageEntry;
using testing::write_package;
using Type = PackageEntry::Type;

// The start of unpack_bundle's refusals. Most tests append the expected reason and compare the
// whole text, so a change of wording in either part shows up here.
const std::string kRefused = "The launcher update package cannot be unpacked: ";

// Appends `more` after `entries`, and the archive keeps that order. An entry that repeats a name
// or goes through a link of the base list is therefore met second, which is what the duplicate and
// link cases rely on.
std::vector<PackageEntry> with(std::vector<PackageEntry> entries, std::vector<PackageEntry> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// Lays out one temporary folder per test: the package, the empty destination work/bundle, and a
// bystander folder running/ that no unpacking may touch. The destination lies one level inside
// work/, as a real bundle lies in its work folder.
class UnpackTest : public ::testing::Test {
 protected:
  UnpackTest() {
    package_ = tmp_.path() / "package.tar.gz";
    dest_ = tmp_.path() / "work" / "bundle";
    fs::create_directories(dest_);
    put_file(tmp_.path() / "running" / "brackenhue", "old", 0755);
  }

  // Writes the entries as a package and unpacks it, folding the result into one string so that a
  // single comparison covers success and the exact error. It does not empty dest_: a test that
  // unpacks again must first make the folder anew.
  std::string unpack(const std::vector<PackageEntry>& entries, UnpackLimits limits = {}) {
    write_package(package_, entries);
    auto done = unpack_bundle(file_text(package_), dest_, limits);
    return done.ok() ? "ok" : done.error();
  }

  // Everything in the temporary folder but the new bundle.
  quarvelle::testing::Tree outside() {
    quarvelle::testing::Tree tree = snapshot(tmp_.path());
    // The trailing slash matters: what lies below work/bundle is dropped, but an entry for the
    // folder itself would stay in the comparison. rfind with position 0 is a starts-with test.
    std::erase_if(tree, [](const auto& e) { return e.first.rfind("work/bundle/", 0) == 0; });
    // Each case writes a different package, so its bytes would differ between two snapshots
    // without anything having escaped.
    tree.erase("package.tar.gz");
    return tree;
  }

  TempDir tmp_;
  fs::path package_;
  fs::path dest_;
};

TEST_F(UnpackTest, WritesTheTopFolderAsTheBundle) {
  auto entries = with(bundle_entries("brackenhue-launcher", "0.3.0", "#!/bin/sh\n"),
                      {PackageEntry::file("brackenhue-launcher/lib/libx.so.1", "elf"),
                       PackageEntry::link("brackenhue-launcher/lib/libx.so", "libx.so.1"),
                       PackageEntry::link("brackenhue-launcher/lib/version", "../VERSION"),
                       // A folder's files may come before the folder itself.
                       PackageEntry::file("brackenhue-launcher/share/a/b.txt", "b"),
                       PackageEntry::file("brackenhue-launcher/setuid", "s", 04755)});
  ASSERT_EQ(unpack(entries), "ok");
  quarvelle::testing::Tree tree = snapshot(dest_);
  EXPECT_EQ(tree["brackenhue"].bytes, "#!/bin/sh\n");
  EXPECT_EQ(tree["brackenhue"].mode & 0700, 0700u);
  EXPECT_EQ(tree["VERSION"].bytes, "0.3.0\n");
  EXPECT_EQ(tree["lib/libx.so"].type, 'l');
  // The read goes through the link: `../VERSION` climbs from lib/ to the bundle's top and no
  // further, so it is allowed and must resolve after unpacking.
  EXPECT_EQ(file_text(dest_ / "lib" / "version"), "0.3.0\n");
  EXPECT_EQ(tree["share/a/b.txt"].bytes, "b");
  // 07000 covers setuid, setgid and sticky together; the entry was packed as 04755.
  EXPECT_EQ(tree["setuid"].mode & 07000, 0u);
  EXPECT_TRUE(check_bundle(dest_).ok());
}

TEST_F(UnpackTest, NobodyButTheOwnerMayChangeTheBundleWhateverTheMask) {
  // Under a mask of 0 the archive's own modes would stand as they are.
  const mode_t mask = umask(0);
  // The result is kept and checked only after the mask is restored, because a failing ASSERT
  // returns from the test at once and would leave a mask of 0 to the tests that follow.
  const std::string done = unpack({
      PackageEntry::dir("b/"),
      PackageEntry::file("b/brackenhue", "#!/bin/sh\n", 0777),
      PackageEntry::file("b/VERSION", "0.3.0\n", 0666),
      PackageEntry{Type::kDir, "b/open/", "", 0777},
      PackageEntry::file("b/open/data", "d", 0666),
      // A folder made for a file whose folder the archive does not list.
      PackageEntry::file("b/late/data", "d", 0777),
  });
  umask(mask);
  ASSERT_EQ(done, "ok");
  const quarvelle::testing::Tree tree = snapshot(dest_);
  // The six are brackenhue, VERSION, open, open/data, late and late/data. Counting them makes sure
  // that the loop below also sees late, the folder the archive never lists.
  ASSERT_EQ(tree.size(), 6u) << describe(tree);
  for (const auto& [path, entry] : tree) {
    EXPECT_EQ(entry.mode & 022, 0u) << path << " has mode 0" << std::oct << entry.mode;
  }
  // Only the bits of 022 are taken away: 0777 becomes 0755 and 0666 becomes 0644, so others can
  // still read and run what they could before.
  EXPECT_EQ(tree.at("brackenhue").mode, 0755u);
  EXPECT_EQ(tree.at("VERSION").mode, 0644u);
  EXPECT_EQ(tree.at("open").mode, 0755u);
}

// Each case differs from an acceptable package in one respect and names the exact reason expected,
// so a package refused for some other reason fails the test too. The snapshot comparison then
// shows that nothing beside the destination was created or altered.
TEST_F(UnpackTest, RefusesHostileAndBrokenPackagesAndWritesNothingOutside) {
  const std::string top = "b";
  const auto base = bundle_entries(top, "0.3.0", "#!/bin/sh\n");
  PackageEntry hard{Type::kHardLink, "b/hard", "b/VERSION", 0644};
  PackageEntry device{Type::kCharDevice, "b/null", "", 0666};
  PackageEntry fifo{Type::kFifo, "b/pipe", "", 0644};
  struct Case {
    std::string name;
    std::vector<PackageEntry> entries;
    std::string error;
    UnpackLimits limits = {};
  };
  // Links are judged by their text: `licenses/../..` is refused because it climbs after a name. In
  // the byte case the executable's 10 bytes and VERSION's 6 come to exactly 16, which is not yet
  // more than the limit; the other files' bytes take the package over it.
  const std::vector<Case> cases = {
      {"a ../ entry", with(base, {PackageEntry::file("b/../evil", "x")}),
       "`b/../evil` is not a plain relative path"},
      {"a ../ at the start",
       {PackageEntry::file("../evil", "x")},
       "`../evil` is not a plain relative path"},
      {"an absolute path", with(base, {PackageEntry::file("/tmp/evil", "x")}),
       "`/tmp/evil` is an absolute path"},
      {"a . part", with(base, {PackageEntry::file("b/./x", "x")}),
       "`b/./x` is not a plain relative path"},
      {"a link out of the folder", with(base, {PackageEntry::link("b/out", "../running")}),
       "the link `b/out` points outside the bundle"},
      {"a deeper link out", with(base, {PackageEntry::link("b/licenses/out", "../../running")}),
       "the link `b/licenses/out` points outside the bundle"},
      {"an absolute link", with(base, {PackageEntry::link("b/passwd", "/etc/passwd")}),
       "the link `b/passwd` points outside the bundle"},
      {"a link climbing after a name", with(base, {PackageEntry::link("b/up", "licenses/../..")}),
       "the link `b/up` points outside the bundle"},
      {"an entry through a link",
       with(base, {PackageEntry::link("b/l", "licenses"), PackageEntry::file("b/l/x", "x")}),
       "`b/l` is not a folder (an entry would be written through it)"},
      {"a device node", with(base, {device}), "`b/null` is not a file, a folder or a link"},
      {"a FIFO", with(base, {fifo}), "`b/pipe` is not a file, a folder or a link"},
      {"a hard link", with(base, {hard}), "`b/hard` is a hard link"},
      {"two top folders", with(base, {PackageEntry::file("c/x", "x")}),
       "`c/x` is outside the package's one top folder `b`"},
      {"a file at the top",
       {PackageEntry::file("brackenhue", "x", 0755)},
       "the top entry `brackenhue` is not a folder"},
      {"a name twice", with(base, {PackageEntry::file("b/VERSION", "9.9.9\n")}),
       "`b/VERSION` appears twice"},
      {"a file where a folder was", with(base, {PackageEntry::file("b/licenses", "x")}),
       "`b/licenses` appears twice"},
      {"too many bytes", base, "its files hold more than 16 bytes", UnpackLimits{16, 100}},
      {"too many entries", base, "more than 3 entries", UnpackLimits{1 << 20, 3}},
      {"no entries", {}, "it holds no bundle"},
  };
  // Taken once, before the first case, so that a stray file from one case cannot become part of
  // what the next is compared with.
  const quarvelle::testing::Tree before = outside();
  for (const Case& c : cases) {
    // A refused package may leave part of itself behind, and unpack_bundle wants an empty folder,
    // so each case starts with a new one.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    EXPECT_EQ(unpack(c.entries, c.limits), kRefused + c.error) << c.name;
    EXPECT_EQ(outside(), before) << c.name << "\n" << describe(outside());
  }
}

// A file whose header says it passes the limit is refused before any of it
// is written: a small package of compressed zeros claiming gigabytes costs
// the player no disk writes.
TEST_F(UnpackTest, AFileOverTheLimitIsRefusedBeforeItIsWritten) {
  const auto entries = with(bundle_entries("b", "0.3.0", "#!/bin/sh\n"),
                            {PackageEntry::file("b/big.pak", std::string(4096, '\0'))});
  // The 4096 bytes of big.pak alone pass the limit of 1024. It comes last, so the entries before
  // it have been dealt with by the time it is refused.
  EXPECT_EQ(unpack(entries, UnpackLimits{1024, 100}),
            kRefused + "its files hold more than 1024 bytes");
  // symlink_status does not follow links, so anything at all under that name, even a dangling
  // link, would count as written.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "big.pak")));
}

// A package's names are the UTF-8 bytes of its headers, whatever locale
// the program runs in (the driver never sets one; a player may run with
// LANG=C): every player unpacks the same files.
TEST_F(UnpackTest, NamesAreTheSameUnderEveryLocale) {
  // The two escaped bytes are one letter, U+00F6, in UTF-8. The escape ends before `s` because
  // that is not a hexadecimal digit; a letter from a to f there would be swallowed by it.
  const std::string jost = "J\xc3\xb6st";
  const auto entries = with(bundle_entries("b", "0.3.0", "#!/bin/sh\n"),
                            {PackageEntry::file("b/licenses/" + jost + "-OFL.txt", "licence"),
                             PackageEntry::link("b/" + jost, "licenses/" + jost + "-OFL.txt")});
  for (const char* name : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(name);
    const locale_t locale = newlocale(LC_ALL_MASK, name, locale_t(0));
    ASSERT_NE(locale, locale_t(0));
    // uselocale changes the calling thread only and answers the locale it replaces, which is
    // needed to go back.
    const locale_t before = uselocale(locale);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const std::string done = unpack(entries);
    // The thread must leave the locale before it is freed, and both happen before the ASSERT,
    // which may return early.
    uselocale(before);
    freelocale(locale);
    ASSERT_EQ(done, "ok");
    EXPECT_EQ(file_text(dest_ / "licenses" / (jost + "-OFL.txt")), "licence");
    // Reading through the link checks its target's bytes as well as its name: were either
    // converted, the link would point at nothing.
    EXPECT_EQ(file_text(dest_ / jost), "licence");
  }
}

// Nothing unpacked lies deeper than the removal of a work folder reaches
// (the bundle is one level inside its work folder): a bundle at the
// deepest level allowed goes whole with the folder, and deeper entries are
// refused, so no start ever finds a folder it cannot remove.
TEST_F(UnpackTest, NothingLiesDeeperThanTheRemovalOfItsWorkFolderReaches) {
  const size_t deepest = UnpackLimits{}.max_depth;
  // A file `depth` levels below the top folder: nested(3) is `b/d/d/f`, since the loop adds one
  // folder fewer than the depth and the file itself is the last level.
  auto nested = [](size_t depth) {
    std::string path = "b";
    for (size_t i = 1; i < depth; ++i) path += "/d";
    return path + "/f";
  };
  ASSERT_EQ(unpack(with(bundle_entries("b", "0.3.0", "#!/bin/sh\n"),
                        {PackageEntry::file(nested(deepest), "deep")})),
            "ok");
  // empty_tree works from an open folder and empties it without removing it, so work/ itself
  // remains and is then checked to be empty.
  quarvelle::UniqueFd work(open((tmp_.path() / "work").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(work.valid());
  const quarvelle::TreeLeft left = quarvelle::empty_tree(work);
  EXPECT_EQ(left.count, 0u) << left.first << ": " << left.why;
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "work"));

  // One level past the limit tests the boundary itself, and 200 a depth far beyond it.
  for (size_t depth : {deepest + 1, size_t{200}}) {
    SCOPED_TRACE(depth);
    // empty_tree took the destination away with the rest, and each round removes it again at its
    // end.
    fs::create_directories(dest_);
    const std::string path = nested(depth);
    // A nested path is 2 * depth + 1 bytes long, 401 for a depth of 200. The message shows the
    // first 64 and then dots, so the expected text is cut the same way.
    EXPECT_EQ(unpack(with(bundle_entries("b", "0.3.0", "#!/bin/sh\n"),
                          {PackageEntry::file(path, "deep")})),
              kRefused + "`" + path.substr(0, 64) + "...` lies more than " +
                  std::to_string(deepest) + " levels deep in the bundle");
    fs::remove_all(dest_);
  }
}

// The names a refusal echoes come from the package: shown cut to a few
// dozen bytes, their control characters escaped.
TEST_F(UnpackTest, RefusalsShowTheNamesShortAndEscaped) {
  const auto base = bundle_entries("b", "0.3.0", "#!/bin/sh\n");
  // An escape character, a terminal title sequence and a bell, which a terminal would act on if
  // they were echoed raw. The 3000 further bytes force the cut.
  const std::string odd = "\x1b]0;owned\x07" + std::string(3000, 'x');
  std::string long_folders = "b";
  // 40 folders of 70 bytes make a path of 2841 bytes. Each name stays below Linux's limit of 255
  // bytes and the path below 4096, so the first file can be written and the second is refused as a
  // duplicate.
  for (int i = 0; i < 40; ++i) long_folders += "/" + std::string(70, 'y');
  struct Case {
    std::string name;
    std::vector<PackageEntry> entries;
    std::string error;  // the text up to the name
  };
  // The 300 bytes of `z` are more than a Linux file name may have, so here the refusal comes from
  // the system and not from the checks on the entry's path.
  const std::vector<Case> cases = {
      {"not a plain path", with(base, {PackageEntry::file("b/../" + odd, "x")}),
       "`b/../\\u001b]0;owned\\u0007x"},
      {"twice",
       with(base, {PackageEntry::file(long_folders + "/f", "1"),
                   PackageEntry::file(long_folders + "/f", "2")}),
       "`b/yyy"},
      {"a link outside", with(base, {PackageEntry::link("b/" + odd, "/etc/passwd")}),
       "the link `b/\\u001b]0;owned\\u0007x"},
      {"the system's refusal", with(base, {PackageEntry::file("b/" + std::string(300, 'z'), "x")}),
       "b/zzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const std::string error = unpack(c.entries);
    // Only the start is compared, up to the first bytes of the name; where exactly the cut falls
    // is left to the three checks that follow.
    EXPECT_EQ(error.substr(0, kRefused.size() + c.error.size()), kRefused + c.error);
    EXPECT_LT(error.size(), kRefused.size() + 140) << error;
    EXPECT_EQ(error.find_first_of("\x1b\x07"), std::string::npos) << error;
    EXPECT_NE(error.find("..."), std::string::npos) << error;
  }
}

TEST_F(UnpackTest, RefusesWhatIsNotAGzipTarArchive) {
  put_file(package_, "not an archive at all");
  auto done = unpack_bundle(file_text(package_), dest_);
  ASSERT_FALSE(done.ok());
  // Only the fixed start is compared, so the reason after it may be worded freely.
  EXPECT_EQ(done.error().rfind(kRefused, 0), 0u) << done.error();
  // A tar archive without gzip around it.
  testing::run_tool({"/usr/bin/tar", "--format=posix", "-cf", package_.string(), "-C",
                     (tmp_.path() / "running").string(), "brackenhue"});
  // This archive is readable as tar, so the missing gzip layer is the one thing left to refuse.
  done = unpack_bundle(file_text(package_), dest_);
  EXPECT_EQ(done.ok() ? "ok" : done.error(), kRefused + "it is not gzip-compressed");
}

TEST(SwapBundle, ExchangesInOneStepOrLeavesTheRunningBundleAsItWas) {
  TempDir tmp;
  const fs::path running = tmp.path() / "brackenhue-launcher";
  const fs::path fresh = tmp.path() / ".work";
  testing::write_bundle(running, "0.2.1", "old");
  testing::write_bundle(fresh, "0.3.0", "new");
  const auto old_tree = snapshot(running);
  const auto new_tree = snapshot(fresh);

  auto failed = swap_bundle(running, fresh, [](const fs::path&, const fs::path&) { return EIO; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "The new launcher could not be put in place: " + quarvelle::os_error_text(EIO));
  EXPECT_EQ(snapshot(running), old_tree);
  // EINVAL is what renameat2 answers where the file system does not know RENAME_EXCHANGE, so it
  // gets a text of its own instead of the system's.
  auto unsupported =
      swap_bundle(running, fresh, [](const fs::path&, const fs::path&) { return EINVAL; });
  ASSERT_FALSE(unsupported.ok());
  EXPECT_NE(unsupported.error().find("cannot exchange two folders in one step"), std::string::npos);
  EXPECT_EQ(snapshot(running), old_tree);

  // The real exchange_paths runs here, so the file system of the temporary folder must support
  // RENAME_EXCHANGE.
  ASSERT_TRUE(swap_bundle(running, fresh).ok());
  EXPECT_EQ(snapshot(running), new_tree);
  EXPECT_EQ(snapshot(fresh), old_tree);
}

// The bundle's folder is the player's to name: a message shows its path
// whole and escaped, as every path.
TEST(SwapBundle, ShowsTheBundlesPathAsEveryPathIsShown) {
  TempDir tmp;
  const fs::path parent = tmp.path() / ("Applications\xe2\x80\xae" + std::string(80, 'a'));
  const fs::path running = parent / "brackenhue-launcher";
  const fs::path fresh = parent / ".work";
  testing::write_bundle(running, "0.2.1", "old");
  testing::write_bundle(fresh, "0.3.0", "new");
  const std::string shown = tmp.path().string() + "/Applications\\u202e" + std::string(80, 'a');
  auto unsupported =
      swap_bundle(running, fresh, [](const fs::path&, const fs::path&) { return EINVAL; });
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error(), "The new launcher could not be put in place: the drive of " +
                                     shown + " cannot exchange two folders in one step (" +
                                     quarvelle::os_error_text(EINVAL) + ")");
  // With no folder at `running` there is nothing to replace, and the error names that path, not
  // `fresh`.
  auto missing = swap_bundle(parent / "gone", fresh);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The new launcher could not be put in place: " + shown +
                                 "/gone: " + quarvelle::os_error_text(ENOENT));
}

TEST(CheckBundle, NamesWhatIsMissing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "b";
  testing::write_bundle(dir, "0.2.1", "x");
  EXPECT_TRUE(check_bundle(dir).ok());
  chmod((dir / "brackenhue").c_str(), 0644);
  EXPECT_EQ(check_bundle(dir).error(),
            dir.string() + " is not a launcher bundle: it has no executable file brackenhue");
  // The executable is made runnable again before VERSION goes, so that each check has a single
  // thing to complain about.
  chmod((dir / "brackenhue").c_str(), 0755);
  fs::remove(dir / "VERSION");
  EXPECT_EQ(check_bundle(dir).error(),
            dir.string() + " is not a launcher bundle: it has no VERSION file");
}

TEST(BundleVersion, ReadsOneVersionFromTheVersionFile) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  struct Case {
    std::string text;
    std::string answer;
  };
  // One line feed at the end is the only addition accepted: a second one, a carriage return or a
  // leading space is refused, not trimmed. The last text is well-formed but 306 characters long,
  // and is refused for its length.
  const std::vector<Case> cases = {
      {"0.3.0\n", "0.3.0"},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5"},
      {"0.3.0\n\n", "error"},
      {"0.3.0\r\n", "error"},
      {" 0.3.0", "error"},
      {"", "error"},
      {"1.0.0-" + std::string(300, 'a'), "error"},
  };
  for (const Case& c : cases) {
    put_file(dir / "VERSION", c.text);
    auto version = read_bundle_version(dir);
    if (c.answer == "error") {
      ASSERT_FALSE(version.ok()) << c.text;
      // Why, without the folder: the caller names the file as its reader
      // knows it.
      EXPECT_FALSE(version.error().empty());
      EXPECT_EQ(version.error().find(dir.string()), std::string::npos) << version.error();
    } else {
      ASSERT_TRUE(version.ok()) << c.text << ": " << version.error();
      EXPECT_EQ(version->to_string(), c.answer);
    }
  }
  // create_symlink fails on a path that exists, so the file goes first. VERSION must be a regular
  // file; a link in its place is refused.
  fs::remove(dir / "VERSION");
  fs::create_symlink("/etc/hostname", dir / "VERSION");
  EXPECT_FALSE(read_bundle_version(dir).ok());
}

// The check offers only what the install takes: the feed's version and the
// package's VERSION are read to the same length.
TEST(BundleVersion, TakesWhatTheFeedOffers) {
  TempDir tmp;
  for (size_t length : {kMaxVersionText, kMaxVersionText + 1}) {
    // The prefix `1.0.0-` is 6 characters, so the text is exactly `length` long. The line feed
    // written to the file does not count towards it.
    const std::string text = "1.0.0-" + std::string(length - 6, 'a');
    put_file(tmp.path() / "VERSION", text + "\n");
    const bool installs = read_bundle_version(tmp.path()).ok();
    const bool offered =
        read_update_feed(R"({"version":")" + text + R"(","url":"u","signature":"s"})").ok();
    EXPECT_EQ(installs, offered) << length;
    // Agreement alone would also hold if both readers refused everything; this fixes the boundary,
    // with kMaxVersionText taken and one character more refused.
    EXPECT_EQ(installs, length == kMaxVersionText) << length;
  }
}

}  // namespace
}  // namespace launcher
