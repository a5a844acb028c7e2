// Runs the built quarvelle-driver program (its path comes from the build as
// QV_DRIVER_PATH) against stores made by the test publisher.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/json.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/http_test_server.h"
#include "quarvelle/testing/publisher.h"

extern char** environ;

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::pointer;
using ::testing::StartsWith;

struct DriverRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the driver with `args`, its output and errors caught in files.
DriverRun run_driver(const std::vector<std::string>& args) {
  testing::TempDir io;
  const fs::path out = io.path() / "out";
  const fs::path err = io.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_text = {QV_DRIVER_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, QV_DRIVER_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  DriverRun run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << QV_DRIVER_PATH << ": " << rc;
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = testing::file_text(out);
  run.err = testing::file_text(err);
  return run;
}

// The members of a JSON object by name.
std::map<std::string, JsonValue> object_members(const std::string& text) {
  JsonResult<JsonValue> v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  std::map<std::string, JsonValue> m;
  if (!v.ok()) return m;
  EXPECT_EQ(v->type(), JsonValue::Type::kObject);
  for (const auto& [k, value] : v->members()) m[k] = value;
  return m;
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : pub_(store_.path()) {}

  void SetUp() override {
    testing::put_file(keys_file(), pub_.trusted_keys_json());
    testing::BuildSpec spec;
    spec.build_id = "b1";
    spec.chunk_size = 64;
    std::string data;
    for (int i = 0; i < 500; ++i) data += static_cast<char>('a' + i % 13);
    spec.files = {{"Game.app/Contents/MacOS/Game", data, true, {}},
                  {"data/x.pak", data.substr(0, 200), false, {}}};
    spec.launch_path = "Game.app";
    files_ = spec.files;
    Result<testing::PublishedBuild> b = pub_.publish_build(spec);
    ASSERT_TRUE(b.ok()) << b.error().text();
    build_ = std::move(b).value();
  }

  fs::path keys_file() const { return keys_dir_.path() / "trusted.json"; }
  const fs::path& dir() const { return install_.path(); }

  std::vector<std::string> args(const std::string& store,
                                std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"check",  "--store",           store, "--dir", dir().string(),
                                  "--keys", keys_file().string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  void publish(testing::PointerSpec p) { ASSERT_TRUE(pub_.publish_pointer(build_, p).ok()); }

  // The same check in this process, for the numbers the driver reports.
  CheckResult engine_check() {
    TrustedKeys keys = parse_trusted_keys(pub_.trusted_keys_json()).value();
    DirStore store(store_.path().string());
    Result<CheckResult> r = check_channel(store, keys, "stable", "0.2.1", dir());
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(r).value() : CheckResult{};
  }

  static void expect_number(const std::map<std::string, JsonValue>& m, const std::string& key,
                            uint64_t want) {
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m.at(key).type(), JsonValue::Type::kNumber) << key;
    EXPECT_EQ(m.at(key).text(), std::to_string(want)) << key;
  }

  void expect_report(const std::string& out, const CheckResult& want) {
    auto m = object_members(out);
    EXPECT_EQ(m.size(), 11u) << out;
    EXPECT_EQ(m["buildId"], JsonValue::string(want.pointer.build_id));
    expect_number(m, "seq", want.pointer.seq);
    EXPECT_EQ(m["upToDate"], JsonValue::boolean(want.up_to_date));
    EXPECT_EQ(m["installedBuild"],
              want.installed ? JsonValue::string(want.installed->build_id) : JsonValue::null());
    expect_number(m, "downloadBytes", want.plan.download_bytes);
    expect_number(m, "downloadChunks", want.plan.download.size());
    expect_number(m, "stageBytes", want.plan.stage_bytes);
    expect_number(m, "stageFiles", want.plan.stage.size());
    expect_number(m, "reuseBytes", want.plan.reuse_bytes);
    expect_number(m, "needBytes", want.plan.need_bytes);
    expect_number(m, "deletes", want.plan.deletes.size());
  }

  testing::TempDir store_;
  testing::TempDir install_;
  testing::TempDir keys_dir_;
  testing::Publisher pub_;
  testing::PublishedBuild build_;
  std::vector<testing::SourceFile> files_;
};

TEST_F(DriverTest, ChecksAFolderStore) {
  publish(pointer([&](auto& p) { p.seq = 5; }));
  CheckResult want = engine_check();
  ASSERT_EQ(want.pointer.seq, 5u);
  ASSERT_GT(want.plan.download_bytes, 0u);

  for (const std::string& store : {store_.path().string(), "file://" + store_.path().string()}) {
    SCOPED_TRACE(store);
    DriverRun r = run_driver(args(store));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, IsEmpty());
    expect_report(r.out, want);
    auto m = object_members(r.out);
    EXPECT_EQ(m["installedBuild"], JsonValue::null());
    EXPECT_EQ(m["upToDate"], JsonValue::boolean(false));
  }
}

TEST_F(DriverTest, ReportsAnIntactInstallAsUpToDate) {
  publish(pointer([&](auto& p) { p.seq = 2; }));
  ASSERT_TRUE(testing::write_install_records(dir(), testing::installed_record(build_, "stable", 2),
                                             build_.manifest_gzip)
                  .ok());
  ASSERT_TRUE(testing::write_game_files(dir(), files_).ok());
  DriverRun r = run_driver(args(store_.path().string()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_report(r.out, engine_check());
  auto m = object_members(r.out);
  EXPECT_EQ(m["upToDate"], JsonValue::boolean(true));
  EXPECT_EQ(m["installedBuild"], JsonValue::string("b1"));
  expect_number(m, "needBytes", 0);
}

TEST_F(DriverTest, ChecksOverHttpAsTheLauncher) {
  testkit::HttpTestServer server;
  server.serve_directory(store_.path());
  publish(pointer([&](auto& p) {
    p.channel = "beta";
    p.seq = 9;
  }));
  DriverRun r = run_driver(args(server.url(), {"--channel", "beta"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto m = object_members(r.out);
  EXPECT_EQ(m["buildId"], JsonValue::string("b1"));
  expect_number(m, "seq", 9);
  std::vector<testkit::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/ue5/channels/beta/mac-arm64.json");
  EXPECT_EQ(requests[1].path, "/" + build_.manifest_key);
  EXPECT_EQ(requests[0].header("User-Agent"), "brackenhue-launcher/0.2.1 (mac-arm64)");
}

TEST_F(DriverTest, LauncherVersionDefaultsToThisLauncher) {
  publish(pointer([&](auto& p) { p.min_launcher = "0.2.2"; }));
  DriverRun r = run_driver(args(store_.path().string()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: this build needs launcher 0.2.2 or newer (this is 0.2.1); update the "
            "launcher first\n");
  EXPECT_THAT(r.out, IsEmpty());

  r = run_driver(args(store_.path().string(), {"--launcher-version", "0.3.0"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(DriverTest, EngineErrorsExitWithOne) {
  testkit::HttpTestServer server;
  server.serve_directory(store_.path());
  for (const std::string& store : {store_.path().string(), server.url()}) {
    SCOPED_TRACE(store);
    DriverRun r = run_driver(args(store));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: ue5/channels/stable/mac-arm64.json is not in the store\n");
    EXPECT_THAT(r.out, IsEmpty());
  }

  publish({});
  DriverRun r = run_driver({"check", "--store", store_.path().string(), "--dir", dir().string(),
                            "--keys", (keys_dir_.path() / "missing.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("error: "));
  EXPECT_THAT(r.err, HasSubstr("(os error 2)"));
}

TEST_F(DriverTest, UsageErrorsExitWithTwo) {
  const std::string store = store_.path().string();
  const std::string keys = keys_file().string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"fetch"},
      {"check"},
      {"check", "--store", store, "--dir", dir().string()},
      {"check", "--store", store, "--dir", dir().string(), "--keys"},
      {"check", "--store", store, "--dir", dir().string(), "--keys", keys, "--workers", "8"},
      {"check", "--store", store, "--store", store, "--dir", dir().string(), "--keys", keys},
      {"check", "--store", store, "--dir", dir().string(), "--keys", keys, "extra"},
  };
  publish({});
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c) line += a + " ";
    SCOPED_TRACE(line);
    DriverRun r = run_driver(c);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, HasSubstr("usage: quarvelle-driver"));
    EXPECT_THAT(r.out, IsEmpty());
  }
}

}  // namespace
}  // namespace quarvelle
