// Runs the built brackenhue-driver (its path comes from the build as
// BRACKENHUE_DRIVER_PATH) as a player's machine would run the launcher: a
// private HOME, a launcher bundle in a temporary folder, a feed on
// 127.0.0.1 with packages signed by Debian's minisign, the demo game
// published and installed with the engine's tools.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launcher/src/self_update/testing/update_kit.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/http_test_server.h"

extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::file_text;
using quarvelle::testing::snapshot;
using quarvelle::testing::TempDir;
using quarvelle::testkit::HttpTestServer;
using quarvelle::testkit::Reply;
using testing::bundle_entries;
using testing::MinisignKey;
using testing::ProgramRun;

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : bundle_(tmp_.path() / "app" / "brackenhue-launcher") {
    testing::write_bundle(bundle_, "0.2.1", "#!/bin/sh\necho old\n");
    fs::create_directories(tmp_.path() / "home");
  }

  // Runs the driver with HOME in the temporary folder and `more` in its
  // environment ("NAME=value", replacing this process's).
  ProgramRun run(const std::vector<std::string>& args, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {BRACKENHUE_DRIVER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    more.push_back("HOME=" + (tmp_.path() / "home").string());
    std::vector<std::string> env = more;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& m : more) {
        if (entry.rfind(m.substr(0, m.find('=') + 1), 0) == 0) replaced = true;
      }
      if (!replaced) env.push_back(entry);
    }
    return testing::run_program(argv, env);
  }

  // Serves a feed offering 0.3.0 and its package, built from `entries` and
  // signed by `signer`.
  void offer(const std::vector<testing::PackageEntry>& entries, const MinisignKey& signer) {
    const fs::path package = tmp_.path() / "brackenhue-launcher-0.3.0.tar.gz";
    testing::write_package(package, entries);
    std::string signature = signer.sign(package);
    server_.script("/pkg/launcher.tar.gz", Reply::with_body(file_text(package)));
    server_.script("/launcher/latest.json",
                   Reply::with_body(R"({"version":"0.3.0","notes":"Faster start",)"
                                    R"("pub_date":"2026-03-06T12:00:00Z","platforms":{)"
                                    R"("darwin-aarch64-app":{"url":")" +
                                    server_.url() + R"(/pkg/launcher.tar.gz","signature":")" +
                                    signature + R"("}}})"));
  }

  std::vector<std::string> updater_args(const std::string& command) {
    return {"--updater-endpoint",
            server_.url() + "/launcher/latest.json",
            "--updater-pubkey",
            key_.pubkey(),
            "--bundle",
            bundle_.string(),
            command};
  }

  TempDir tmp_;
  HttpTestServer server_;
  MinisignKey key_;
  fs::path bundle_;
};

TEST_F(DriverTest, InstallsTheNewBundleAndBecomesItsLauncher) {
  const fs::path marker = tmp_.path() / "marker";
  offer(bundle_entries("brackenhue-launcher", "0.3.0", testing::marker_script(marker)), key_);
  ProgramRun check = run(updater_args("launcher_update_check"));
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "{\"version\":\"0.3.0\",\"notes\":\"Faster start\"}\n");

  offer(bundle_entries("brackenhue-launcher", "0.3.0", testing::marker_script(marker)), key_);
  std::vector<std::string> args = updater_args("launcher_update_install");
  ProgramRun install = run(args);
  // The driver's process became the new bundle's brackenhue, which wrote
  // the arguments it got and ended.
  EXPECT_EQ(install.exit_code, 0) << install.err;
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(file_text(marker), expected);
  EXPECT_EQ(file_text(bundle_ / "VERSION"), "0.3.0\n");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(bundle_.parent_path())) {
    beside.push_back(e.path().filename());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"brackenhue-launcher"});
}

// The driver sets no locale, and a player may run with LANG=C: a package
// with a non-ASCII name installs all the same, named as in the package.
TEST_F(DriverTest, APackageWithANonAsciiNameInstallsWhateverTheLocale) {
  const fs::path marker = tmp_.path() / "marker";
  const std::string jost = "licenses/J\xc3\xb6st-OFL.txt";
  auto entries = bundle_entries("brackenhue-launcher", "0.3.0", testing::marker_script(marker));
  entries.push_back(testing::PackageEntry::file("brackenhue-launcher/" + jost, "licence"));
  offer(entries, key_);
  ProgramRun install = run(updater_args("launcher_update_install"), {"LANG=C", "LC_ALL=C"});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(file_text(bundle_ / jost), "licence");
  EXPECT_EQ(file_text(bundle_ / "VERSION"), "0.3.0\n");
}

TEST_F(DriverTest, TheNewLauncherStartsWithOnlyTheStandardDescriptors) {
  const fs::path marker = tmp_.path() / "descriptors";
  offer(bundle_entries("brackenhue-launcher", "0.3.0", testing::descriptor_script(marker)), key_);
  // Open without close-on-exec, as libraries in the launcher leave theirs
  // (the driver inherits it).
  quarvelle::UniqueFd left_open(open("/etc/hostname", O_RDONLY));
  ASSERT_TRUE(left_open.valid());
  ProgramRun install = run(updater_args("launcher_update_install"));
  (void)left_open.close();
  EXPECT_EQ(install.exit_code, 0) << install.err;
  std::map<int, std::string> open_fds = testing::listed_descriptors(marker);
  ASSERT_TRUE(open_fds.count(0) && open_fds.count(1) && open_fds.count(2)) << file_text(marker);
  for (const auto& [fd, target] : open_fds) {
    // Beside the standard three only ls's own listing of the folder.
    if (fd > 2) {
      EXPECT_TRUE(target.rfind("/proc/", 0) == 0 && target.size() > 9 &&
                  target.substr(target.size() - 3) == "/fd")
          << fd << " -> " << target;
    }
  }
  EXPECT_EQ(open_fds.size(), 4u) << file_text(marker);
}

TEST_F(DriverTest, AtItsStartItRemovesTheWorkFoldersThatInstallsLeft) {
  const fs::path stale = bundle_.parent_path() / ".brackenhue-launcher.update-Ab12Cd";
  quarvelle::testing::put_file(stale / "package.tar.gz", "half a package");
  fs::permissions(stale, fs::perms::owner_all);  // as mkdtemp makes it
  ProgramRun status = run({"--bundle", bundle_.string(), "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(bundle_ / "VERSION"));
}

TEST_F(DriverTest, AFailedInstallAnswersItsTextAndKeepsTheBundle) {
  const auto before = snapshot(bundle_.parent_path());
  MinisignKey other;
  offer(bundle_entries("brackenhue-launcher", "0.3.0", "#!/bin/sh\n"), other);
  ProgramRun install = run(updater_args("launcher_update_install"));
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err.rfind("error: The launcher update was signed with another key (", 0), 0u)
      << install.err;
  EXPECT_EQ(snapshot(bundle_.parent_path()), before);

  // The default bundle is the driver's own folder, which is no bundle.
  offer(bundle_entries("brackenhue-launcher", "0.3.0", "#!/bin/sh\n"), key_);
  std::vector<std::string> args = updater_args("launcher_update_install");
  args.erase(args.begin() + 4, args.begin() + 6);
  install = run(args);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_NE(install.err.find(" is not a launcher bundle: "), std::string::npos) << install.err;
}

TEST_F(DriverTest, RunsAJobToItsEndAndPrintsItsEvents) {
  ProgramRun verify = run({"start_job", R"({"job":"verify"})"});
  EXPECT_EQ(verify.exit_code, 0);
  EXPECT_EQ(verify.out, "null\n");
  EXPECT_NE(verify.err.find(R"({"event":"job-done","payload":{"job":"verify","ok":false,)"),
            std::string::npos)
      << verify.err;

  ProgramRun refused = run({"set_channel", R"({"channel":"Beta"})"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: unknown channel Beta\n");
  ProgramRun usage = run({});
  EXPECT_EQ(usage.exit_code, 2);
}

// The demo game of scripts/run.sh, started as the launcher starts a
// "mac-app" bundle (its own executable, directly): a second launcher sees
// it playing and keeps its hands off the install.
TEST_F(DriverTest, ASecondLauncherSeesTheDemoGamePlaying) {
  const fs::path store = tmp_.path() / "demo" / "store";
  const fs::path keys = tmp_.path() / "demo" / "trusted.json";
  const fs::path home = tmp_.path() / "home";
  const fs::path install = home / "Library/Application Support/brackenhue/Game";
  testing::run_tool({QUARVELLE_DEMO_STORE_PATH, "--store", store.string(), "--keys", keys.string(),
                     "--seconds", "3600"});
  testing::run_tool({QUARVELLE_DRIVER_PATH, "update", "--store", store.string(), "--keys",
                     keys.string(), "--dir", install.string()});
  const fs::path game = install / "Game.app/Contents/MacOS/Game";
  ASSERT_TRUE(fs::exists(game));

  quarvelle::testing::RunningProgram demo(
      game, {}, install, std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(demo.started());
  ProgramRun status = run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find(R"("playing":true)"), std::string::npos) << status.out;
  // The second launcher watches it, as at every start that finds the game.
  EXPECT_NE(status.err.find(R"({"event":"game","payload":{"playing":true}})"), std::string::npos)
      << status.err;

  for (const char* job : {"update", "uninstall"}) {
    ProgramRun refused = run({"start_job", std::string(R"({"job":")") + job + R"("})"});
    EXPECT_EQ(refused.exit_code, 1) << job;
    EXPECT_NE(refused.err.find("\nerror: Close the game first\n"), std::string::npos)
        << refused.err;
  }
  EXPECT_TRUE(fs::exists(game));
  EXPECT_TRUE(demo.running());
}

}  // namespace
}  // namespace launcher
