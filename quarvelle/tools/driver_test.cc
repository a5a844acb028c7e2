// Runs the built quarvelle-driver program (its path comes from the build as
// QV_DRIVER_PATH) against stores made by the test publisher.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/json.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"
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

// A started driver, its output and errors caught in files.
struct DriverProcess {
  pid_t pid = -1;
  std::unique_ptr<testing::TempDir> io = std::make_unique<testing::TempDir>();
};

DriverProcess start_driver(const std::vector<std::string>& args) {
  DriverProcess proc;
  const fs::path out = proc.io->path() / "out";
  const fs::path err = proc.io->path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_text = {QV_DRIVER_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&proc.pid, QV_DRIVER_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << QV_DRIVER_PATH << ": " << rc;
    proc.pid = -1;
  }
  return proc;
}

// Waits for a started driver to end. One that runs for minutes hangs: it
// is killed and the test fails (a guard against a hang, not a timing).
DriverRun finish_driver(DriverProcess& proc) {
  DriverRun run;
  if (proc.pid < 0) return run;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (waitpid(proc.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the driver hangs";
      ::kill(proc.pid, SIGKILL);
      while (waitpid(proc.pid, &status, 0) < 0) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  proc.pid = -1;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = testing::file_text(proc.io->path() / "out");
  run.err = testing::file_text(proc.io->path() / "err");
  return run;
}

// Runs the driver with `args` to its end.
DriverRun run_driver(const std::vector<std::string>& args) {
  DriverProcess proc = start_driver(args);
  return finish_driver(proc);
}

// Another program's hold on an install folder, as the kernel sees a second
// launcher: an flock on its own open file description.
class FolderHolder {
 public:
  explicit FolderHolder(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~FolderHolder() { ::close(fd_); }
  FolderHolder(const FolderHolder&) = delete;
  FolderHolder& operator=(const FolderHolder&) = delete;

 private:
  int fd_;
};

// Whether process `pid` has `dir` open, by its descriptors in /proc.
bool has_open(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  const fs::path want = fs::canonical(dir, ec);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == want) return true;
  }
  return false;
}

// Waits until process `pid` has `dir` open; false when it has not within a
// minute (a guard against a hang, not a timing).
bool wait_until_it_opens(pid_t pid, const fs::path& dir) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!has_open(pid, dir)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

// A broken --keys file is named as given, with its fault in plain words.
TEST_F(DriverTest, ABrokenKeyFileIsNamedWithItsFault) {
  publish({});
  const fs::path bad = keys_dir_.path() / "other keys.json";
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"keys":{"0badc0de":"AAAA"}})", "key 0badc0de: public key: not 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::put_file(bad, c.text);
    DriverRun r = run_driver({"check", "--store", store_.path().string(), "--dir", dir().string(),
                              "--keys", bad.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: " + bad.string() + ": " + c.fault + "\n");
    EXPECT_THAT(r.out, IsEmpty());
  }
}

// An error text that holds a NUL (here a manifest path the path rules
// refuse) is printed whole, its control characters escaped.
TEST_F(DriverTest, ErrorTextsArePrintedWholeWithControlCharactersEscaped) {
  using namespace std::string_literals;
  testing::BuildSpec spec;
  spec.build_id = "b2";
  spec.files = {{"Game.app/Contents/MacOS/Game", "game", true, {}},
                {"a\0b\nc"s, "data", false, {}}};
  spec.launch_path = "Game.app";
  Result<testing::PublishedBuild> b = pub_.publish_build(spec);
  ASSERT_TRUE(b.ok()) << b.error().text();
  ASSERT_TRUE(pub_.publish_pointer(*b, {}).ok());
  DriverRun r = run_driver(args(store_.path().string()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: the build data is malformed: path rules: a\\u0000b\\nc: not printable "
            "ASCII\n");
  EXPECT_THAT(r.out, IsEmpty());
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

void expect_count(const std::map<std::string, JsonValue>& m, const std::string& key,
                  uint64_t want) {
  ASSERT_TRUE(m.contains(key)) << key;
  EXPECT_EQ(m.at(key).type(), JsonValue::Type::kNumber) << key;
  EXPECT_EQ(m.at(key).text(), std::to_string(want)) << key;
}

// The update and verify commands, on the two builds of the small game.
class DriverUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::put_file(keys_file(), game_.publisher().trusted_keys_json()); }

  fs::path keys_file() const { return keys_dir_.path() / "trusted.json"; }
  const fs::path& dir() const { return install_.path(); }

  std::vector<std::string> update_args(const std::string& store,
                                       std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"update", "--store",           store, "--dir", dir().string(),
                                  "--keys", keys_file().string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // The plan the update will carry out, from the same check in this process.
  Plan plan_now() {
    DirStore store(game_.dir().string());
    auto r = check_channel(store, game_.keys(), "stable", "0.2.1", dir());
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->plan : Plan{};
  }

  // Every progress line of `err` (all lines but a final "error: ..." one):
  // a JSON object with exactly the six keys, in order. Answers the phases.
  static std::vector<std::string> progress_phases(const std::string& err) {
    std::vector<std::string> phases;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("error: ", 0) == 0) continue;
      JsonResult<JsonValue> v = parse_json(line);
      EXPECT_TRUE(v.ok()) << line;
      if (!v.ok()) continue;
      std::vector<std::string> keys;
      for (const auto& [k, value] : v->members()) keys.push_back(k);
      EXPECT_THAT(keys, ::testing::ElementsAre("phase", "done", "total", "itemsDone", "itemsTotal",
                                               "detail"))
          << line;
      phases.push_back(v->members().at(0).second.text());
    }
    return phases;
  }

  // Build 1 served over HTTP, every chunk's first answer held at `gate`.
  void serve_chunks_held(testkit::HttpTestServer& server,
                         const std::shared_ptr<testkit::Gate>& gate) {
    server.serve_directory(game_.dir());
    game_.point_to(1);
    for (const std::string& key : game_.chunk_keys(1)) server.hold_next("/" + key, gate);
  }

  // Requests for build 1's chunks so far.
  size_t chunk_requests(const testkit::HttpTestServer& server) const {
    size_t n = 0;
    for (const std::string& key : game_.chunk_keys(1)) n += server.count("/" + key);
    return n;
  }

  testing::GameStore game_;
  testing::TempDir install_;
  testing::TempDir keys_dir_;
};

TEST_F(DriverUpdateTest, InstallsUpdatesAndVerifies) {
  const std::string store = game_.dir().string();
  game_.point_to(1);
  Plan first = plan_now();
  DriverRun r = run_driver(update_args(store));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto m = object_members(r.out);
  EXPECT_EQ(m.size(), 4u) << r.out;
  EXPECT_EQ(m["buildId"], JsonValue::string("b1"));
  expect_count(m, "seq", 1);
  expect_count(m, "downloadBytes", first.download_bytes);
  expect_count(m, "reuseBytes", 0);
  std::vector<std::string> phases = progress_phases(r.err);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "downloading");
  EXPECT_EQ(phases.back(), "committing");
  EXPECT_THAT(phases, ::testing::Contains("assembling"));

  // The install record: this launcher's version and the time of the commit.
  auto installed = read_installed(dir());
  ASSERT_TRUE(installed.ok() && *installed);
  EXPECT_EQ((*installed)->first.build_id, "b1");
  EXPECT_EQ((*installed)->first.launcher_version, "0.2.1");
  EXPECT_EQ((*installed)->first.installed_at.size(), 24u);

  game_.point_to(2);
  Plan second = plan_now();
  ASSERT_GT(second.reuse_bytes, 0u);
  r = run_driver(update_args("file://" + store, {"--workers", "3", "--launcher-version", "0.3.0"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  m = object_members(r.out);
  EXPECT_EQ(m["buildId"], JsonValue::string("b2"));
  expect_count(m, "seq", 2);
  expect_count(m, "downloadBytes", second.download_bytes);
  expect_count(m, "reuseBytes", second.reuse_bytes);
  installed = read_installed(dir());
  ASSERT_TRUE(installed.ok() && *installed);
  EXPECT_EQ((*installed)->first.launcher_version, "0.3.0");

  r = run_driver({"verify", "--dir", dir().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"bad\": []\n}\n");
  for (const std::string& phase : progress_phases(r.err)) EXPECT_EQ(phase, "verifying");

  fs::resize_file(dir() / "readme.txt", 10);
  fs::remove(dir() / "empty.txt");
  r = run_driver({"verify", "--dir", dir().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"bad\": [\n    \"empty.txt\",\n    \"readme.txt\"\n  ]\n}\n");
}

// SIGINT during the download stops the update with "stopped", also while a
// chunk is on its way; the next update fetches only what the first did not
// finish.
TEST_F(DriverUpdateTest, InterruptStopsAndTheNextUpdateResumes) {
  testkit::HttpTestServer server;
  // Two chunks come at once, the third is held until the end: the update
  // is fetching it when the signal arrives.
  auto gate = std::make_shared<testkit::Gate>(2);
  serve_chunks_held(server, gate);
  const std::vector<std::string> chunks = game_.chunk_keys(1);
  ASSERT_GT(chunks.size(), 3u);

  DriverProcess proc = start_driver(update_args(server.url(), {"--workers", "1"}));
  ASSERT_GT(proc.pid, 0);
  const bool third = gate->wait_for_arrivals(3);
  ASSERT_EQ(::kill(proc.pid, SIGINT), 0);
  DriverRun r = finish_driver(proc);
  gate->open();
  ASSERT_TRUE(third) << "the update never asked for a third chunk";
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("error: stopped\n"));
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_EQ(chunk_requests(server), 3u);
  for (const std::string& phase : progress_phases(r.err)) EXPECT_EQ(phase, "downloading");
  EXPECT_FALSE(fs::exists(dir() / ".brackenhue/installed.json"));

  r = run_driver(update_args(server.url()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the chunk the signal cut short was asked for twice.
  size_t twice = 0;
  for (const std::string& key : chunks) {
    EXPECT_LE(server.count("/" + key), 2u) << key;
    twice += server.count("/" + key) == 2;
  }
  EXPECT_EQ(twice, 1u);
  EXPECT_EQ(chunk_requests(server), chunks.size() + 1);
  r = run_driver({"verify", "--dir", dir().string()});
  EXPECT_EQ(r.out, "{\n  \"bad\": []\n}\n");
}

// Another program has the folder (here the test itself holds its lock, as
// a second launcher would): a driver's update and verify of the same folder
// are refused and change nothing, a check answers at once; once it lets go,
// the update goes ahead.
TEST_F(DriverUpdateTest, ASecondWriterIsRefusedWhileAnotherProgramHoldsTheFolder) {
  const std::string store = game_.dir().string();
  game_.point_to(1);
  DriverRun r = run_driver(update_args(store));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  game_.point_to(2);
  const testing::Tree before = testing::snapshot(dir());
  {
    FolderHolder other(dir());
    for (const auto& args :
         {update_args(store, {"--wait", "0"}),
          std::vector<std::string>{"verify", "--dir", dir().string(), "--wait", "0"}}) {
      SCOPED_TRACE(args[0]);
      DriverRun second = run_driver(args);
      EXPECT_EQ(second.exit_code, 1);
      EXPECT_EQ(second.err, "error: another program is updating this folder\n");
      EXPECT_THAT(second.out, IsEmpty());
      EXPECT_TRUE(testing::same_tree(testing::snapshot(dir()), before));
    }
    // A check writes nothing without a journal to replay: it takes no lock
    // and answers at once.
    std::vector<std::string> check = update_args(store, {"--wait", "0"});
    check[0] = "check";
    DriverRun checked = run_driver(check);
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(object_members(checked.out)["buildId"], JsonValue::string("b2"));
    EXPECT_TRUE(testing::same_tree(testing::snapshot(dir()), before));
  }
  r = run_driver(update_args(store));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(object_members(r.out)["buildId"], JsonValue::string("b2"));
  r = run_driver({"verify", "--dir", dir().string()});
  EXPECT_EQ(r.out, "{\n  \"bad\": []\n}\n");
}

// A second program waits a few seconds for the folder: a verify that comes
// while another program holds it goes ahead once that one lets go.
TEST_F(DriverUpdateTest, ASecondProgramWaitsForTheFolderAndThenGoesAhead) {
  game_.point_to(1);
  DriverRun r = run_driver(update_args(game_.dir().string()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto other = std::make_unique<FolderHolder>(dir());
  // A long wait: it is let go well before.
  DriverProcess verify = start_driver({"verify", "--dir", dir().string(), "--wait", "600"});
  ASSERT_GT(verify.pid, 0);
  // It has the folder open only to take its lock: it is waiting now.
  EXPECT_TRUE(wait_until_it_opens(verify.pid, dir())) << "the verify never came to the folder";
  other.reset();
  r = finish_driver(verify);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"bad\": []\n}\n");
}

// Two updates started together on a folder that does not exist yet, each
// from a store of its own: the first has checked (nothing installed, no
// folder to hold) and waits for its manifest while the second installs its
// build; then the first goes on. It judges what is installed once it holds
// the folder: an older build is refused by the rollback rule, and a newer
// one replaces the other whole. Before, the first committed what it planned
// for the empty folder: the older build recorded over the newer one, and
// the newer one's extra files left.
TEST_F(DriverUpdateTest, TwoUpdatesOnAMissingFolderCommitOnlyWhatTheyPlannedHoldingIt) {
  for (const int first : {1, 2}) {
    SCOPED_TRACE("the first installs build " + std::to_string(first));
    const int second = 3 - first;
    testing::TempDir tmp;
    const fs::path root = tmp.path() / "new" / "game";
    const fs::path first_store = tmp.path() / "first-store";
    game_.point_to(first);
    fs::copy(game_.dir(), first_store, fs::copy_options::recursive);
    game_.point_to(second);

    testkit::HttpTestServer server;
    server.serve_directory(first_store);
    auto gate = server.hold_next("/" + game_.build(first).manifest_key);
    auto args = [&](const std::string& store) {
      return std::vector<std::string>{"update", "--store",           store, "--dir", root.string(),
                                      "--keys", keys_file().string()};
    };
    DriverProcess updating = start_driver(args(server.url()));
    ASSERT_GT(updating.pid, 0);
    const bool asked = gate->wait_for_arrivals(1);
    if (asked) {
      EXPECT_FALSE(fs::exists(root));
      DriverRun other = run_driver(args(game_.dir().string()));
      EXPECT_EQ(other.exit_code, 0) << other.err;
    }
    gate->open();
    DriverRun r = finish_driver(updating);
    ASSERT_TRUE(asked) << "the first update never asked for its manifest";
    if (first == 1) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, ::testing::EndsWith(
                             "error: the update is not trustworthy: the store offers seq 1 but "
                             "this install already saw seq 2\n"));
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(fs::exists(staging_dir(root)));
    }
    // Build 2 whole, recorded at its seq (the install time is the driver's).
    auto installed = read_installed(root);
    ASSERT_TRUE(installed.ok() && installed->has_value());
    EXPECT_EQ((*installed)->first.build_id, "b2");
    EXPECT_EQ((*installed)->first.seq, 2u);
    auto without_record = [](testing::Tree t) {
      t.erase(".brackenhue/installed.json");
      return testing::without_staging(std::move(t));
    };
    EXPECT_TRUE(testing::same_tree(without_record(testing::snapshot(root)),
                                   without_record(testing::install_tree(game_, 2))));
  }
}

// A check waiting on a store that does not answer keeps no other program
// from the folder: a verify meanwhile does not wait at all.
TEST_F(DriverUpdateTest, ACheckWaitingOnTheStoreKeepsNobodyFromTheFolder) {
  game_.point_to(1);
  DriverRun r = run_driver(update_args(game_.dir().string()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  game_.point_to(2);
  testkit::HttpTestServer server;
  server.serve_directory(game_.dir());
  auto gate = server.hold_next("/" + channel_pointer_key("stable"));

  std::vector<std::string> check = update_args(server.url());
  check[0] = "check";
  DriverProcess checking = start_driver(check);
  ASSERT_GT(checking.pid, 0);
  const bool asked = gate->wait_for_arrivals(1);
  if (asked) {
    DriverRun verify = run_driver({"verify", "--dir", dir().string(), "--wait", "0"});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_EQ(verify.out, "{\n  \"bad\": []\n}\n");
  }
  gate->open();
  r = finish_driver(checking);
  ASSERT_TRUE(asked) << "the check never asked the store";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(object_members(r.out)["buildId"], JsonValue::string("b2"));
}

TEST_F(DriverUpdateTest, ErrorsAndUsage) {
  DriverRun r = run_driver({"verify", "--dir", dir().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: nothing is installed here\n");
  EXPECT_THAT(r.out, IsEmpty());

  r = run_driver(update_args(game_.dir().string()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: ue5/channels/stable/mac-arm64.json is not in the store\n");

  const std::string store = game_.dir().string();
  const std::vector<std::vector<std::string>> usage_cases = {
      {"verify"},
      {"verify", "--dir", dir().string(), "--store", store},
      {"update", "--store", store, "--dir", dir().string()},
      {"update", "--store", store, "--dir", dir().string(), "--keys", keys_file().string(),
       "--workers", "x"},
      {"update", "--store", store, "--dir", dir().string(), "--keys", keys_file().string(),
       "--workers", "-1"},
      {"update", "--store", store, "--dir", dir().string(), "--keys", keys_file().string(),
       "--workers", "18446744073709551616"},
  };
  for (const auto& c : usage_cases) {
    std::string line;
    for (const auto& a : c) line += a + " ";
    SCOPED_TRACE(line);
    r = run_driver(c);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, HasSubstr("usage: quarvelle-driver"));
  }
}

}  // namespace
}  // namespace quarvelle
