// Runs the built brackenhue-driver (its path comes from the build as
// BRACKENHUE_DRIVER_PATH) as a player's machine would run the launcher: a
// private HOME, a launcher bundle in a temporary folder, a feed on
// 127.0.0.1 with packages signed by Debian's minisign.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/src/main/testing/update_kit.h"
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

struct DriverRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : bundle_(tmp_.path() / "app" / "brackenhue-launcher") {
    testing::write_bundle(bundle_, "0.2.1", "#!/bin/sh\necho old\n");
    fs::create_directories(tmp_.path() / "home");
  }

  // Runs the driver with HOME in the temporary folder.
  DriverRun run(const std::vector<std::string>& args) {
    const fs::path out = tmp_.path() / "out";
    const fs::path err = tmp_.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_text = {BRACKENHUE_DRIVER_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"HOME=" + (tmp_.path() / "home").string()};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("HOME=", 0) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, BRACKENHUE_DRIVER_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    DriverRun r;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the driver: " << rc;
      return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = file_text(out);
    r.err = file_text(err);
    return r;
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
  DriverRun check = run(updater_args("launcher_update_check"));
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "{\"version\":\"0.3.0\",\"notes\":\"Faster start\"}\n");

  offer(bundle_entries("brackenhue-launcher", "0.3.0", testing::marker_script(marker)), key_);
  std::vector<std::string> args = updater_args("launcher_update_install");
  DriverRun install = run(args);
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

TEST_F(DriverTest, AFailedInstallAnswersItsTextAndKeepsTheBundle) {
  const auto before = snapshot(bundle_.parent_path());
  MinisignKey other;
  offer(bundle_entries("brackenhue-launcher", "0.3.0", "#!/bin/sh\n"), other);
  DriverRun install = run(updater_args("launcher_update_install"));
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
  DriverRun verify = run({"start_job", R"({"job":"verify"})"});
  EXPECT_EQ(verify.exit_code, 0);
  EXPECT_EQ(verify.out, "null\n");
  EXPECT_NE(verify.err.find(R"({"event":"job-done","payload":{"job":"verify","ok":false,)"),
            std::string::npos)
      << verify.err;

  DriverRun refused = run({"set_channel", R"({"channel":"Beta"})"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: unknown channel Beta\n");
  DriverRun usage = run({});
  EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
}  // namespace launcher
