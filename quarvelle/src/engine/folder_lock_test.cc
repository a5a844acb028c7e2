#include "quarvelle/src/engine/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quarvelle/src/engine/apply.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/verify.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/game_store.h"
#include "quarvelle/testing/http_test_server.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::FakeLockWait;
using testing::TempDir;

// Another program's hold on a folder: its own open file description with
// an flock on it, as the kernel sees a second launcher or the driver.
class OtherHolder {
 public:
  explicit OtherHolder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    EXPECT_GE(fd_.get(), 0);
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
  }
  void let_go() { fd_ = UniqueFd(); }
  // Whether someone else could take the folder now.
  static bool free(const fs::path& dir) {
    UniqueFd probe(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    return ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0;
  }

 private:
  UniqueFd fd_;
};

// The error of `result`, if any, without its value.
template <typename T>
Status status_of(const Result<T>& result) {
  return result.ok() ? Status() : Status(unexpected(result.error()));
}

void expect_busy(const Status& status, const std::string& what) {
  ASSERT_FALSE(status.ok()) << what;
  EXPECT_EQ(status.error().kind(), ErrorKind::kRefused) << what;
  EXPECT_EQ(status.error().text(), kFolderBusyText) << what;
}

TEST(FolderLock, HoldsTheFolderAgainstOtherProgramsUntilReleased) {
  TempDir tmp;
  {
    auto lock = lock_install_folder(tmp.path());
    ASSERT_TRUE(lock.ok()) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_FALSE(OtherHolder::free(tmp.path()));
  }
  EXPECT_TRUE(OtherHolder::free(tmp.path()));

  OtherHolder other(tmp.path());
  // Refused at once: the wait has tests of its own.
  expect_busy(status_of(lock_install_folder(tmp.path(), FolderLockWait::none())), "second writer");
  other.let_go();
  EXPECT_TRUE(lock_install_folder(tmp.path()).ok());
}

TEST(FolderLock, NestsOnOneThreadAndRefusesOtherThreads) {
  TempDir tmp;
  auto outer = lock_install_folder(tmp.path());
  ASSERT_TRUE(outer.ok());
  {
    // The same folder by another name is the same lock.
    auto inner = lock_install_folder(tmp.path() / "." / "");
    ASSERT_TRUE(inner.ok());
    EXPECT_TRUE(inner->held());
  }
  EXPECT_FALSE(OtherHolder::free(tmp.path())) << "the inner hold let go of the outer one";

  Result<FolderLock> from_thread = FolderLock();
  std::thread([&] {
    from_thread = lock_install_folder(tmp.path(), FolderLockWait::none());
  }).join();
  ASSERT_FALSE(from_thread.ok());
  EXPECT_EQ(from_thread.error().text(), kFolderBusyText);

  outer->release();
  EXPECT_TRUE(OtherHolder::free(tmp.path()));
  std::thread([&] { from_thread = lock_install_folder(tmp.path()); }).join();
  EXPECT_TRUE(from_thread.ok());
}

// Another program that lets go within the wait: the folder is taken once it
// is free, after a few looks; one that holds on past it: refused then, and
// not before.
TEST(FolderLock, WaitsAWhileForAFolderAnotherProgramHolds) {
  TempDir tmp;
  {
    OtherHolder other(tmp.path());
    FakeLockWait fake;
    fake.on_sleep = [&](int n) {
      if (n == 3) other.let_go();
    };
    auto lock = lock_install_folder(tmp.path(), fake.wait());
    ASSERT_TRUE(lock.ok()) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(fake.sleeps, 3);
  }
  {
    OtherHolder other(tmp.path());
    FakeLockWait fake;
    expect_busy(status_of(lock_install_folder(tmp.path(), fake.wait())), "held past the wait");
    EXPECT_EQ(fake.slept, kFolderLockWait);
    EXPECT_EQ(fake.sleeps, kFolderLockWait / kFolderLockPoll);

    FakeLockWait none;
    expect_busy(status_of(lock_install_folder(tmp.path(), FolderLockWait::none())), "no wait");
    expect_busy(status_of(lock_install_folder(tmp.path(), none.wait(std::chrono::milliseconds(0)))),
                "no wait");
    EXPECT_EQ(none.sleeps, 0);

    // A stop ends the wait early.
    CancelFlag cancel(false);
    FakeLockWait stopped;
    stopped.on_sleep = [&](int n) {
      if (n == 2) cancel = true;
    };
    FolderLockWait w = stopped.wait();
    w.cancel = &cancel;
    auto lock = lock_install_folder(tmp.path(), w);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().kind(), ErrorKind::kCancelled);
    EXPECT_EQ(stopped.sleeps, 2);
  }
}

// Another thread of this process is waited for like another program.
TEST(FolderLock, WaitsForAnotherThreadToLetGo) {
  TempDir tmp;
  auto outer = lock_install_folder(tmp.path());
  ASSERT_TRUE(outer.ok());
  FakeLockWait fake;
  fake.on_sleep = [&](int n) {
    if (n == 1) outer->release();
  };
  Result<FolderLock> from_thread = FolderLock();
  std::thread([&] { from_thread = lock_install_folder(tmp.path(), fake.wait()); }).join();
  ASSERT_TRUE(from_thread.ok()) << from_thread.error().text();
  EXPECT_TRUE(from_thread->held());
  EXPECT_EQ(fake.sleeps, 1);
}

// The holder removes the folder (an uninstall ends so) and someone makes
// it again while a writer waits: the writer holds the folder the path names
// now, not the removed one, and a third program is refused.
TEST(FolderLock, AWriterThatWaitedHoldsTheFolderThePathNamesNow) {
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  ASSERT_TRUE(make_dirs(root).ok());
  OtherHolder other(root);
  FakeLockWait fake;
  fake.on_sleep = [&](int n) {
    if (n != 2) return;
    fs::remove_all(root);
    fs::create_directory(root);
    other.let_go();
  };
  auto lock = lock_install_folder(root, fake.wait());
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(fake.sleeps, 2);
  EXPECT_FALSE(OtherHolder::free(root)) << "the lock is on the removed folder";
  Result<FolderLock> third = FolderLock();
  std::thread([&] { third = lock_install_folder(root, FolderLockWait::none()); }).join();
  expect_busy(status_of(third), "third program");
}

// The answer says what it is: held, no folder, or no longer needed; a
// writer that may make the folder is never answered "no folder".
TEST(FolderLock, TheAnswerSaysWhatItIs) {
  TempDir tmp;
  testing::put_file(tmp.path() / "file", "x");
  for (const fs::path& p : {tmp.path() / "missing", tmp.path() / "missing/deeper",
                            tmp.path() / "file", tmp.path() / "file/below"}) {
    auto lock = lock_install_folder(p);
    ASSERT_TRUE(lock.ok()) << p;
    EXPECT_FALSE(lock->held()) << p;
    EXPECT_EQ(lock->hold(), FolderHold::kNoFolder) << p;
  }
  {
    auto lock = lock_install_folder(tmp.path());
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock->hold(), FolderHold::kHeld);
    lock->release();
    EXPECT_EQ(lock->hold(), FolderHold::kNotNeeded);
  }
  {
    const fs::path made = tmp.path() / "new/game";
    auto lock = lock_install_folder_to_write(made, FolderLockWait::none());
    ASSERT_TRUE(lock.ok()) << lock.error().text();
    EXPECT_EQ(lock->hold(), FolderHold::kHeld);
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_FALSE(OtherHolder::free(made));
    auto cannot = lock_install_folder_to_write(tmp.path() / "file/below");
    ASSERT_FALSE(cannot.ok());
    EXPECT_EQ(cannot.error().kind(), ErrorKind::kIo);
  }
  OtherHolder other(tmp.path());
  FakeLockWait fake;
  FolderLockWait w = fake.wait();
  w.still_needed = [&] { return fake.sleeps < 2; };
  auto lock = lock_install_folder(tmp.path(), w);
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  EXPECT_EQ(lock->hold(), FolderHold::kNotNeeded);
  EXPECT_EQ(fake.sleeps, 2);
}

// The folder waited for is removed and made again as the holder lets go:
// the stop and the overall limit still apply to the look that finds it
// replaced. Before, that look went straight on to the new folder and took
// it, stopped or past the limit.
TEST(FolderLock, StopAndLimitApplyWhenTheFolderWasReplaced) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "past the limit");
    TempDir tmp;
    const fs::path root = tmp.path() / "game";
    ASSERT_TRUE(make_dirs(root).ok());
    auto other = std::make_unique<OtherHolder>(root);
    CancelFlag cancel(false);
    FakeLockWait fake;
    fake.on_sleep = [&](int) {
      if (stop) cancel = true;
      fs::remove_all(root);
      fs::create_directory(root);
      other.reset();
    };
    FolderLockWait w = fake.wait(stop ? kFolderLockWait : kFolderLockPoll);
    w.cancel = &cancel;
    auto lock = lock_install_folder(root, w);
    ASSERT_FALSE(lock.ok());
    if (stop) {
      EXPECT_EQ(lock.error().kind(), ErrorKind::kCancelled);
    } else {
      expect_busy(status_of(lock), "past the limit");
    }
    EXPECT_EQ(fake.sleeps, 1);
    EXPECT_TRUE(OtherHolder::free(root));
  }
}

// Another program's commit of what `planned` offers into `root`, run on a
// thread of its own and held by the file seam where installed.json.tmp
// holds the new record: the new manifest in place, installed.json still
// the old one, the journal there. The constructor returns once it is held
// (or has ended without getting there).
class HeldCommit {
 public:
  HeldCommit(const fs::path& root, const Store& store, const CheckResult& planned) {
    const fs::path record_tmp = state_dir(root) / "installed.json.tmp";
    testing::before_each_change([this, record_tmp] {
      if (held_) return;
      const std::string text = testing::file_text(record_tmp);
      if (text.empty() || text == "<missing>") return;
      held_ = true;
      reached_.set_value();
      go_.wait();
    });
    testing::arm_crash_after(INT64_MAX);
    thread_ = std::thread([this, root, &store, &planned] {
      const UpdateTarget target{"stable", planned.manifest, planned.manifest_bytes,
                                planned.pointer.seq};
      const CancelFlag never(false);
      result_.set_value(apply_update(root, store, target, planned.plan, testing::test_options(), {},
                                     never, testing::test_hooks()));
      if (!held_) reached_.set_value();
    });
    reached_.get_future().wait();
  }
  HeldCommit(const HeldCommit&) = delete;
  HeldCommit& operator=(const HeldCommit&) = delete;
  ~HeldCommit() { (void)finish(); }

  // Lets the commit go on, waits for its end and answers its result.
  Status finish() {
    if (!let_go_) {
      let_go_ = true;
      go_promise_.set_value();
    }
    if (thread_.joinable()) thread_.join();
    testing::disarm();
    testing::before_each_change({});
    return done_.get();
  }

 private:
  bool held_ = false;    // the commit's thread only
  bool let_go_ = false;  // one thread at a time
  std::promise<void> reached_;
  std::promise<void> go_promise_;
  std::shared_future<void> go_ = go_promise_.get_future().share();
  std::promise<Status> result_;
  std::shared_future<Status> done_ = result_.get_future().share();
  std::thread thread_;
};

// Installs of the small game of testing/game_store.h.
class FolderLockUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_.point_to(1);
    auto opened = open_store("file://" + game_.dir().string(), "test");
    ASSERT_TRUE(opened.ok());
    store_ = std::move(opened).value();
  }

  // Build 1 installed in `root` with a journal left to replay (one that
  // moves nothing and writes the same record); the store then offers
  // build 2.
  void install_with_pending_journal(const fs::path& root) {
    ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
    auto installed = read_installed(root);
    ASSERT_TRUE(installed.ok() && installed->has_value());
    const Journal journal{
        std::string(kJournalSchema), "b1", std::string(kJournalMoving), {}, {}, {},
        (*installed)->first};
    ASSERT_TRUE(write_atomic(state_dir(root) / kJournalFileName, write_journal_json(journal)).ok());
    game_.point_to(2);
  }

  testing::GameStore game_;
  std::unique_ptr<Store> store_;
  TempDir tmp_;
};

// Every engine operation that may write an install folder is refused while
// another program holds it, and changes nothing; here each would have
// replayed the pending journal.
TEST_F(FolderLockUpdateTest, EveryWritingOperationIsRefusedWhileAnotherProgramHoldsTheFolder) {
  const fs::path root = tmp_.path() / "game";
  ASSERT_NO_FATAL_FAILURE(install_with_pending_journal(root));
  const testing::Tree before = testing::snapshot(root);

  OtherHolder other(root);
  const CancelFlag never(false);
  FakeLockWait fake;
  const std::pair<std::string, std::function<Status()>> operations[] = {
      {"check",
       [&] {
         return status_of(check_channel(*store_, game_.keys(), "stable",
                                        testing::kTestLauncherVersion, root, fake.wait()));
       }},
      {"apply",
       [&]() -> Status {
         const UpdateTarget target{"stable", game_.build(2).manifest, game_.build(2).manifest_gzip,
                                   2};
         ApplyHooks hooks = testing::test_hooks();
         hooks.lock_wait = fake.wait();
         return apply_update(root, *store_, target, Plan{}, testing::test_options(), {}, never,
                             hooks);
       }},
      {"verify", [&] { return status_of(verify_install(root, {}, never, fake.wait())); }},
      {"recover", [&] { return status_of(recover_journal(root, fake.wait())); }},
  };
  for (const auto& [name, run] : operations) {
    fake.slept = std::chrono::milliseconds(0);
    const Status answer = run();
    if (name == "check") {
      // A reader says which folder is busy.
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().text(), install_busy_text(root));
    } else {
      expect_busy(answer, name);
    }
    EXPECT_EQ(fake.slept, kFolderLockWait) << name << " did not wait for the folder";
    EXPECT_TRUE(testing::same_tree(testing::snapshot(root), before)) << name;
  }

  other.let_go();
  auto recovered = recover_journal(root);
  ASSERT_TRUE(recovered.ok());
  EXPECT_TRUE(*recovered);
  EXPECT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  EXPECT_TRUE(testing::same_tree(testing::snapshot(root), testing::install_tree(game_, 2)));
}

// Another program's verify waits a few seconds for the folder and goes
// ahead once the holder lets go.
TEST_F(FolderLockUpdateTest, AnOperationThatWaitsGetsTheFolderOnceItIsFree) {
  const fs::path root = tmp_.path() / "game";
  ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  OtherHolder other(root);
  FakeLockWait fake;
  fake.on_sleep = [&](int n) {
    if (n == 5) other.let_go();
  };
  const CancelFlag never(false);
  auto bad = verify_install(root, {}, never, fake.wait());
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  EXPECT_TRUE(bad->empty());
  EXPECT_EQ(fake.sleeps, 5);
}

// Without a journal the check takes no lock at all: while another program
// holds the folder (an update or a verify under way) it answers at once.
TEST_F(FolderLockUpdateTest, ACheckWithoutAJournalDoesNotWaitForTheFolder) {
  const fs::path root = tmp_.path() / "game";
  ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  game_.point_to(2);
  OtherHolder other(root);
  FakeLockWait fake;
  auto check = check_channel(*store_, game_.keys(), "stable", testing::kTestLauncherVersion, root,
                             fake.wait());
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_EQ(check->pointer.build_id, "b2");
  auto replayed = recover_journal(root, fake.wait());
  ASSERT_TRUE(replayed.ok()) << replayed.error().text();
  EXPECT_FALSE(*replayed);
  EXPECT_EQ(fake.sleeps, 0);
}

// A check that finds a journal waits for the program that holds the folder
// only until the journal is gone: that program replays it and keeps the
// folder for the rest of its work (a verify, an update's download), and the
// check answers then instead of being refused at the end of the wait.
TEST_F(FolderLockUpdateTest, ACheckWaitsForAJournalOnlyUntilItIsReplayed) {
  const fs::path root = tmp_.path() / "game";
  ASSERT_NO_FATAL_FAILURE(install_with_pending_journal(root));

  std::optional<OtherHolder> other(std::in_place, root);
  FakeLockWait fake;
  fake.on_sleep = [&](int n) {
    if (n != 1) return;
    // The other program's replay: it takes the folder, finishes the
    // journal and holds on.
    other.reset();
    std::thread([&] {
      auto replayed = recover_journal(root, FolderLockWait::none());
      ASSERT_TRUE(replayed.ok()) << replayed.error().text();
      EXPECT_TRUE(*replayed);
      other.emplace(root);
    }).join();
  };
  auto check = check_channel(*store_, game_.keys(), "stable", testing::kTestLauncherVersion, root,
                             fake.wait());
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_EQ(check->pointer.build_id, "b2");
  ASSERT_TRUE(check->installed.has_value());
  EXPECT_EQ(check->installed->build_id, "b1");
  EXPECT_EQ(fake.sleeps, 1);
  EXPECT_FALSE(OtherHolder::free(root)) << "the other program's hold was taken";
}

// A check overlapping another program's commit that stands between its two
// record renames (the new manifest in place, the old installed.json still
// there; the commit held there by the file seam) answers for one whole
// build, never that the records are malformed:
// - held at the store before it reads the records, it finds the commit
//   under way, waits for its end and answers for the new build;
// - held at the new build's manifest after it read them, it plans from the
//   records it read and answers for the old build. Before, its plan read
//   the records again and answered "the installed manifest does not match
//   installed.json: uninstall and install again".
TEST_F(FolderLockUpdateTest, ACheckOverlappingACommitAnswersForOneWholeBuild) {
  for (const bool records_read_first : {false, true}) {
    SCOPED_TRACE(records_read_first ? "held at the manifest" : "held at the pointer");
    const fs::path root = tmp_.path() / (records_read_first ? "game-2" : "game-1");
    game_.point_to(1);
    ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
    game_.point_to(2);
    auto planned =
        check_channel(*store_, game_.keys(), "stable", testing::kTestLauncherVersion, root);
    ASSERT_TRUE(planned.ok()) << planned.error().text();

    testkit::HttpTestServer server;
    server.serve_directory(game_.dir());
    auto gate = server.hold_next(
        "/" + (records_read_first ? game_.build(2).manifest_key : channel_pointer_key("stable")));
    auto http = open_store(server.url(), "test");
    ASSERT_TRUE(http.ok()) << http.error().text();

    // A wait for the folder lets the commit go on and waits for its end, as
    // a real commit would end meanwhile.
    // Handed to the check's thread through the atomic: the loopback answer
    // that lets it go on is no ordering a race detector sees.
    std::optional<HeldCommit> commit;
    std::atomic<HeldCommit*> held{nullptr};
    FakeLockWait fake;
    fake.on_sleep = [&](int n) {
      HeldCommit* c = held.load(std::memory_order_acquire);
      if (n == 1 && c) (void)c->finish();
    };
    Result<CheckResult> check = unexpected(UpdateError::cancelled());
    std::thread checking([&] {
      check = check_channel(**http, game_.keys(), "stable", testing::kTestLauncherVersion, root,
                            fake.wait());
    });
    const bool asked = gate->wait_for_arrivals(1);
    if (asked) held.store(&commit.emplace(root, *store_, *planned), std::memory_order_release);
    gate->open();
    checking.join();
    ASSERT_TRUE(asked) << "the check never asked the store";
    const Status committed = commit->finish();
    ASSERT_TRUE(committed.ok()) << committed.error().text();
    ASSERT_TRUE(check.ok()) << check.error().text();
    ASSERT_TRUE(check->installed.has_value());
    if (records_read_first) {
      EXPECT_EQ(check->installed->build_id, "b1");
      EXPECT_EQ(check->plan.basis, game_.build(1).manifest_sha256);
      EXPECT_EQ(check->plan.stage, planned->plan.stage) << "the plan of build 1 to build 2";
      EXPECT_EQ(check->plan.deletes, planned->plan.deletes);
      EXPECT_FALSE(check->up_to_date);
      EXPECT_EQ(fake.sleeps, 0);
    } else {
      EXPECT_EQ(check->installed->build_id, "b2");
      EXPECT_TRUE(check->up_to_date);
      EXPECT_EQ(fake.sleeps, 1);
    }
  }
}

// A check that reads the records while an uninstall removes them (the
// manifest gone, installed.json not yet) answers for what it finds once
// the uninstall is done: nothing installed. Before, it answered the bare
// "No such file or directory (os error 2)".
TEST_F(FolderLockUpdateTest, ACheckRacingAnUninstallAnswersNothingInstalled) {
  const fs::path root = tmp_.path() / "game";
  ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  // The uninstall holds the folder and has removed the game files and the
  // installed manifest so far.
  auto uninstalling = std::make_unique<OtherHolder>(root);
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename() != kStateDirName) fs::remove_all(entry.path());
  }
  fs::remove(state_dir(root) / kManifestFileName);
  FakeLockWait fake;
  fake.on_sleep = [&](int n) {
    if (n != 1) return;
    fs::remove_all(root);
    uninstalling.reset();
  };
  auto check = check_channel(*store_, game_.keys(), "stable", testing::kTestLauncherVersion, root,
                             fake.wait());
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_FALSE(check->installed.has_value());
  EXPECT_EQ(check->plan.stage.size(), game_.build(1).manifest.files.size());
  EXPECT_EQ(fake.sleeps, 1);

  // Past the wait a reader says which folder is busy.
  ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  fs::remove(state_dir(root) / kManifestFileName);
  OtherHolder holding(root);
  auto busy = read_installed(root, FolderLockWait::none());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(busy.error().text(),
            "another program is updating " + shown_path(root) + ": try again in a moment");
}

// A writer that waited while the holder uninstalled (removed the folder)
// makes the folder again and holds that one while it downloads.
TEST_F(FolderLockUpdateTest, AnUpdateThatWaitedWhileTheFolderWasRemovedHoldsTheNewOne) {
  const fs::path root = tmp_.path() / "game";
  ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  auto planned = check_channel(*store_, game_.keys(), "stable", testing::kTestLauncherVersion,
                               tmp_.path() / "elsewhere");
  ASSERT_TRUE(planned.ok()) << planned.error().text();

  OtherHolder uninstalling(root);
  FakeLockWait fake;
  fake.on_sleep = [&](int n) {
    if (n != 1) return;
    fs::remove_all(root);
    uninstalling.let_go();
  };
  testing::CountingStore counting(*store_);
  bool free_while_downloading = false;
  counting.before_fetch = [&](std::string_view key) {
    if (key.rfind("ue5/chunks/", 0) == 0 && OtherHolder::free(root)) free_while_downloading = true;
  };
  ApplyHooks hooks = testing::test_hooks();
  hooks.lock_wait = fake.wait();
  const CancelFlag never(false);
  const UpdateTarget target{"stable", planned->manifest, planned->manifest_bytes, 1};
  Status applied = apply_update(root, counting, target, planned->plan, testing::test_options(), {},
                                never, hooks);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_EQ(fake.sleeps, 1);
  EXPECT_GT(counting.chunk_fetches(), 0u);
  EXPECT_FALSE(free_while_downloading) << "a third program could take the folder";
  EXPECT_TRUE(testing::same_tree(testing::snapshot(root), testing::install_tree(game_, 1)));
}

// The check holds the folder only while it replays a journal: a check that
// waits on a store that does not answer keeps nobody from the folder.
TEST_F(FolderLockUpdateTest, ACheckWaitingOnTheStoreDoesNotHoldTheFolder) {
  const fs::path root = tmp_.path() / "game";
  ASSERT_TRUE(testing::check_and_apply(*store_, game_.keys(), root).ok());
  game_.point_to(2);

  testkit::HttpTestServer server;
  server.serve_directory(game_.dir());
  auto gate = server.hold_next("/" + channel_pointer_key("stable"));
  auto http = open_store(server.url(), "test");
  ASSERT_TRUE(http.ok()) << http.error().text();

  Result<CheckResult> check = unexpected(UpdateError::cancelled());
  std::thread checking([&] {
    check = check_channel(**http, game_.keys(), "stable", testing::kTestLauncherVersion, root);
  });
  const bool asked = gate->wait_for_arrivals(1);
  if (asked) {
    // The store holds its answer: another program verifies the folder now.
    EXPECT_TRUE(OtherHolder::free(root));
    const CancelFlag never(false);
    auto bad = verify_install(root, {}, never, FolderLockWait::none());
    EXPECT_TRUE(bad.ok()) << bad.error().text();
  }
  gate->open();
  checking.join();
  ASSERT_TRUE(asked) << "the check never asked the store";
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_EQ(check->pointer.build_id, "b2");
}

// A first install creates the folder and holds it from then on.
TEST_F(FolderLockUpdateTest, ApplyCreatesTheFolderAndHoldsItWhileItWorks) {
  const fs::path root = tmp_.path() / "new/game";
  testing::CountingStore counting(*store_);
  bool held_while_downloading = false;
  counting.before_fetch = [&](std::string_view key) {
    if (key.rfind("ue5/chunks/", 0) == 0) held_while_downloading = !OtherHolder::free(root);
  };
  ASSERT_TRUE(testing::check_and_apply(counting, game_.keys(), root).ok());
  EXPECT_TRUE(held_while_downloading);
  EXPECT_TRUE(OtherHolder::free(root));
}

}  // namespace
}  // namespace quarvelle
