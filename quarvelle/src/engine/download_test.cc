/*
 * Exercises download_chunks, fetch_chunk and check_chunk, first against a fake store and then
 * against the HTTP store talking to a loopback server. The fixtures give a test its own folder,
 * store, report collector and cancel flag; the test publishes objects, runs the download and
 * judges it by the returned Status, the request counts, the staged files and the collected
 * reports. Where the order of events between workers matters, hooks on the store's fetch or on the
 * progress report block a worker or set the flag at a chosen point, so the order is forced and not
 * left to timing.
 */
#include "quarvelle/src/engine/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/workers_testing.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/testing/fake_store.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/http_test_server.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using testing::FakeStore;
using testing::make_chunk;
using testing::random_bytes;
using testing::StoredChunk;
using testing::text_bytes;
using testing::zstd_frame;

// Collects the reports of every worker.
class Reports {
 public:
  // The callable captures this, so the collector must outlive the download that uses it. The hook
  // runs while mu_ is held: it must not call all() or threads(), which would lock the same
  // non-recursive mutex again. If the hook throws, the lock is released on the way out and the
  // report stays stored.
  ProgressFn fn() {
    return [this](Progress p) {
      std::lock_guard<std::mutex> lock(mu_);
      threads_.insert(std::this_thread::get_id());
      all_.push_back(std::move(p));
      if (after_) after_(all_.back());
    };
  }
  // Runs on the reporting thread after each report is stored.
  void after(std::function<void(const Progress&)> f) { after_ = std::move(f); }

  // Answers a copy taken under the lock, so the caller can walk it while workers may still be
  // reporting.
  std::vector<Progress> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<Progress> all_;                   // guarded by mu_
  std::set<std::thread::id> threads_;           // guarded by mu_
  std::function<void(const Progress&)> after_;  // set before the download starts
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the lists can be compared only after this sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Shared ground for the tests: a temporary root, the store, the report collector and the flag
// handed to download_chunks.
class DownloadTest : public ::testing::Test {
 protected:
  // The staging folder has to exist before a chunk is fetched, as fetch_chunk does not promise to
  // create it.
  void SetUp() override { ASSERT_TRUE(make_dirs(chunks_dir()).ok()); }

  fs::path root() const { return tmp_.path(); }
  fs::path chunks_dir() const { return staging_chunks_dir(root()); }

  // Makes a chunk and publishes its object. Tests that need an absent, failing or altered object
  // call make_chunk themselves and leave the store without the proper one.
  StoredChunk add(std::string_view raw, bool compress) {
    StoredChunk c = make_chunk(raw, compress);
    store_.put(c);
    return c;
  }

  // Blocks until the workers are joined, so reports_ and the folder are final when it returns.
  Status download(const std::vector<Chunk>& list, uint64_t workers) {
    return download_chunks(root(), store_, list, workers, reports_.fn(), cancel_);
  }

  testing::TempDir tmp_;
  FakeStore store_;
  Reports reports_;
  CancelFlag cancel_{false};
};

// A worker count of 0 is raised to 1. A single worker takes the list in order, which lets this
// test compare every report exactly, something the tests with more workers cannot do.
TEST_F(DownloadTest, ZeroWorkersDownloadsRawAndCompressedChunksOnOneThread) {
  std::vector<StoredChunk> chunks = {
      add(random_bytes(1000, 1), false),
      add(text_bytes(100000, 2), true),
      add("x", false),
  };
  std::vector<Chunk> list;
  uint64_t total = 0;
  for (const auto& c : chunks) {
    list.push_back(c.chunk);
    // Progress counts stored bytes, so the total adds stored_size and not the raw size.
    total += c.chunk.stored_size;
  }

  ASSERT_TRUE(download(list, 0).ok());

  std::vector<std::string> expected_names;
  for (const auto& c : chunks) {
    std::string raw = testing::file_text(chunks_dir() / c.chunk.id);
    EXPECT_EQ(raw.size(), c.chunk.size);
    EXPECT_EQ(sha256_hex(raw), c.chunk.id);
    // The store was told how long the object may be.
    EXPECT_EQ(store_.last_limit(c.key), c.chunk.stored_size);
    expected_names.push_back(c.chunk.id);
  }
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(names_in(chunks_dir()), expected_names);  // no ".tmp" left

  std::vector<Progress> reports = reports_.all();
  ASSERT_EQ(reports.size(), 3u);
  uint64_t done = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    // Report i covers chunks 0 to i. The first chunk is 1000 raw bytes, so the first report says
    // 1000 bytes and 1 of 3 chunks done.
    done += chunks[i].chunk.stored_size;
    EXPECT_EQ(reports[i], (Progress{Phase::kDownloading, done, total, i + 1, 3, ""}));
  }
  ASSERT_EQ(reports_.threads().size(), 1u);
  // Even one worker gets a thread of its own; the caller only waits.
  EXPECT_NE(*reports_.threads().begin(), std::this_thread::get_id());
}

TEST_F(DownloadTest, EightWorkersFetchEveryChunkOnceAndCountEach) {
  std::vector<Chunk> list;
  uint64_t total = 0;
  for (uint32_t i = 0; i < 40; ++i) {
    // Even numbers are compressed text and odd ones raw random bytes. The length and the seed both
    // change with i, which keeps the ids distinct as the download list requires.
    StoredChunk c = add(i % 2 ? random_bytes(5000 + i, i) : text_bytes(20000 + i, i), i % 2 == 0);
    list.push_back(c.chunk);
    total += c.chunk.stored_size;
  }

  ASSERT_TRUE(download(list, 8).ok());

  EXPECT_EQ(store_.total_requests(), 40);
  EXPECT_EQ(names_in(chunks_dir()).size(), 40u);
  std::vector<Progress> reports = reports_.all();
  ASSERT_EQ(reports.size(), 40u);
  // The sets drop repeats. If two workers added to a counter and then both read the later sum, one
  // value would appear twice and a set would hold fewer than 40 entries.
  std::set<uint64_t> items;
  std::set<uint64_t> dones;
  for (const Progress& p : reports) {
    items.insert(p.items_done);
    dones.insert(p.done);
    EXPECT_EQ(p.total, total);
    EXPECT_EQ(p.items_total, 40u);
  }
  // Every addition yields its own value, whatever order the reports took.
  EXPECT_EQ(items.size(), 40u);
  EXPECT_EQ(*items.rbegin(), 40u);
  EXPECT_EQ(dones.size(), 40u);
  // The largest byte count must be the whole total, so no chunk's bytes were lost between workers.
  EXPECT_EQ(*dones.rbegin(), total);
  // Only an upper bound holds, since a quick worker may take several chunks before another gets
  // its first.
  EXPECT_LE(reports_.threads().size(), 8u);
}

// With no chunk to take, the flag still decides the answer: the same empty call succeeds while it
// is clear and is Cancelled once it is set.
TEST_F(DownloadTest, EmptyListReportsNothingAndHonoursAPresetFlag) {
  EXPECT_TRUE(download({}, 8).ok());
  cancel_ = true;
  Status st = download({}, 8);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::cancelled());
  EXPECT_TRUE(reports_.all().empty());
  EXPECT_EQ(store_.total_requests(), 0);
}

TEST_F(DownloadTest, StagedChunkOfTheRightLengthIsDoneWithoutARequest) {
  StoredChunk kept = add(random_bytes(300, 1), false);
  StoredChunk short_one = add(random_bytes(300, 2), false);
  // Right length, wrong bytes: trusted by length here, proven by the assembly.
  testing::put_file(chunks_dir() / kept.chunk.id, std::string(300, 'z'));
  // One byte less than the chunk's 300, so this file does not count as done and must be fetched
  // and replaced.
  testing::put_file(chunks_dir() / short_one.chunk.id, std::string(299, 'z'));

  ASSERT_TRUE(download({kept.chunk, short_one.chunk}, 1).ok());

  EXPECT_EQ(store_.requests(kept.key), 0);
  EXPECT_EQ(testing::file_text(chunks_dir() / kept.chunk.id), std::string(300, 'z'));
  EXPECT_EQ(store_.requests(short_one.key), 1);
  EXPECT_EQ(testing::file_text(chunks_dir() / short_one.chunk.id), short_one.object);
  // The chunk that was already there reports as well, otherwise the counts would stop short of the
  // total.
  EXPECT_EQ(reports_.all().size(), 2u);
}

// Each object has exactly the stored length its chunk declares, so the length check passes and a
// later step has to refuse it. A frame that decodes to 49999 bytes gets as far as the proof
// against the id, while one of 50001 bytes does not fit the 50000-byte buffer and fails in the
// decoder.
TEST_F(DownloadTest, ObjectsThatDoNotProveTheirChunkAreRefused) {
  const std::string raw = text_bytes(50000, 7);
  struct Case {
    const char* name;
    std::string object;  // what the store holds
    bool compressed;     // whether the chunk says zstd
    ErrorKind kind;
    std::string message_after_key;
  };
  std::string frame = zstd_frame(raw);
  std::vector<Case> cases = {
      {"decodes one byte short", zstd_frame(raw.substr(0, raw.size() - 1)), true,
       ErrorKind::kUntrusted, " does not hash to its id"},
      {"decodes one byte long", zstd_frame(raw + "x"), true, ErrorKind::kMalformed,
       ": Destination buffer is too small"},
      {"is not zstd", std::string(frame.size(), 'q'), true, ErrorKind::kMalformed,
       ": Unknown frame descriptor"},
      {"raw with other bytes", std::string(raw.size(), 'q'), false, ErrorKind::kUntrusted,
       " does not hash to its id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored size comes from the object under test, while the id and the raw size describe the
    // true bytes.
    Chunk chunk{sha256_hex(raw), raw.size(), c.object.size()};
    // Whether an object is decoded follows from its stored size being below its raw size. This
    // guards the table: a frame that was not smaller would take the raw path and test something
    // else.
    ASSERT_EQ(chunk.stored_size < chunk.size, c.compressed);
    const std::string key = chunk_store_key(chunk);
    store_.put(key, c.object);
    Status st = fetch_chunk(store_, chunk, chunks_dir());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), c.kind);
    EXPECT_EQ(st.error().message(), key + c.message_after_key);
    // This matters for the next case too, since all share one id: a file of 50000 bytes left here
    // would count as done and nothing would be fetched.
    EXPECT_TRUE(names_in(chunks_dir()).empty());
  }
}

// Three ways a fetch ends before any proof: an object of 101 bytes where the chunk says 100, a key
// that was never published, and a key set to fail. The store's own errors must arrive unchanged,
// with kind, key and reason.
TEST_F(DownloadTest, LengthAndStoreErrorsAreAnswered) {
  StoredChunk longer = make_chunk(random_bytes(100, 1), false);
  store_.put(longer.key, longer.object + "!");
  StoredChunk missing = make_chunk(random_bytes(100, 2), false);
  StoredChunk refused = make_chunk(random_bytes(100, 3), false);
  store_.fail(refused.key, UpdateError::http(refused.key, "HTTP 500 Internal Server Error"));

  Status st = fetch_chunk(store_, longer.chunk, chunks_dir());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::untrusted(longer.key + ": 101 bytes, the manifest says 100"));
  st = fetch_chunk(store_, missing.chunk, chunks_dir());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::not_found(missing.key));
  st = fetch_chunk(store_, refused.chunk, chunks_dir());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::http(refused.key, "HTTP 500 Internal Server Error"));
  EXPECT_TRUE(names_in(chunks_dir()).empty());
}

// The table breaks one rule at a time: an id that is a path, upper-case digits, 63 digits, a zero
// raw size, a zero stored size, 11 stored bytes for 10 raw ones, and 16777217 bytes, one more than
// 16 MiB.
TEST_F(DownloadTest, BadChunkShapesAreRefusedBeforeAnythingIsFetched) {
  const std::string good_id = sha256_hex("a");
  std::string upper = good_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<Chunk> bad = {
      {"../../../../tmp/evil", 1, 1},
      {upper, 1, 1},
      {good_id.substr(1), 1, 1},
      {good_id, 0, 0},
      {good_id, 1, 0},
      {good_id, 10, 11},
      {good_id, 16777217, 16777217},
  };
  StoredChunk fine = add(random_bytes(10, 1), false);
  for (const Chunk& c : bad) {
    SCOPED_TRACE(chunk_debug(c));
    // The good chunk stands first, yet no request may be made: the whole list is checked before a
    // worker takes anything.
    Status st = download({fine.chunk, c}, 2);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), UpdateError::malformed("download list: bad chunk " + chunk_debug(c)));
  }
  EXPECT_EQ(store_.total_requests(), 0);
  EXPECT_TRUE(names_in(chunks_dir()).empty());
  // The upper bound is inclusive: 16 * 1048576 = 16777216 bytes pass, stored raw or as little as a
  // single byte.
  EXPECT_TRUE(check_chunk({good_id, 16777216, 16777216}, "f").ok());
  EXPECT_TRUE(check_chunk({good_id, 16777216, 1}, "f").ok());
}

TEST_F(DownloadTest, FirstRecordedErrorWinsAndNoChunkIsTakenAfterIt) {
  StoredChunk first = make_chunk(random_bytes(10, 1), false);
  StoredChunk second = make_chunk(random_bytes(10, 2), false);
  store_.fail(first.key, UpdateError::http(first.key, "first"));
  store_.fail(second.key, UpdateError::http(second.key, "second"));
  std::vector<Chunk> list = {first.chunk, second.chunk};
  // Ten good chunks wait behind the failing two. Taking one of them after the error would push the
  // request count above 2.
  for (uint32_t i = 0; i < 10; ++i) list.push_back(add(random_bytes(10, 10 + i), false).chunk);

  // Both failing fetches are in flight together; the first answers at once,
  // the second only once the first worker's error is in place.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool first_recorded = false;
  testing::RecordedErrorWatch watch([&](const UpdateError& error, bool) {
    if (error != UpdateError::http(first.key, "first")) return;
    std::lock_guard<std::mutex> lock(mu);
    first_recorded = true;
    cv.notify_all();
  });
  store_.on_fetch([&](std::string_view key) {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    // Holds both fetches until each worker has one. The test therefore needs its two workers; with
    // one this wait would never end. Waiting releases mu, which the watch above needs to set its
    // flag.
    cv.wait(lock, [&] { return started >= 2; });
    // Keeps the second failure back until the first is recorded, which settles which error must
    // win.
    if (key == second.key) cv.wait(lock, [&] { return first_recorded; });
  });

  Status st = download(list, 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::http(first.key, "first"));
  EXPECT_EQ(store_.total_requests(), 2);
  EXPECT_TRUE(reports_.all().empty());
}

// Eight workers block inside their fetches, the flag is set, and then all are let go. Those eight
// chunks must be finished and reported, and the other twelve never requested.
TEST_F(DownloadTest, CancelLetsTheChunksInFlightFinishAndReport) {
  std::vector<Chunk> list;
  for (uint32_t i = 0; i < 20; ++i) list.push_back(add(random_bytes(100, i), false).chunk);

  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  bool released = false;
  store_.on_fetch([&](std::string_view) {
    std::unique_lock<std::mutex> lock(mu);
    ++in_flight;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });

  Status st;
  // The download blocks its caller until the workers end, so it runs on a second thread while this
  // one sets the flag and releases them.
  std::thread job([&] { st = download(list, 8); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return in_flight == 8; });
    // Set before the release, and under the lock the hook waits on, so no worker can leave its
    // fetch and look for a ninth chunk while the flag is still clear.
    cancel_ = true;
    released = true;
    cv.notify_all();
  }
  // After the join, st can be read here without a lock.
  job.join();

  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::cancelled());
  EXPECT_EQ(store_.total_requests(), 8);
  EXPECT_EQ(reports_.all().size(), 8u);
  EXPECT_EQ(names_in(chunks_dir()).size(), 8u);
}

// The flag goes up inside the last report, when nothing is left to stop. The answer is still
// Cancelled, and the finished file stays for a later run to reuse.
TEST_F(DownloadTest, FlagSetAfterTheLastChunkStillCancels) {
  StoredChunk c = add(random_bytes(10, 1), false);
  reports_.after([&](const Progress&) { cancel_ = true; });
  Status st = download({c.chunk}, 4);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::cancelled());
  EXPECT_EQ(testing::file_text(chunks_dir() / c.chunk.id), c.object);
}

TEST_F(DownloadTest, AnErrorWinsOverTheCancelFlag) {
  StoredChunk bad = make_chunk(random_bytes(10, 1), false);
  store_.fail(bad.key, UpdateError::http(bad.key, "down"));
  // The flag is set during the very fetch that fails, so both outcomes are present when the
  // download picks its answer.
  store_.on_fetch([&](std::string_view) { cancel_ = true; });
  Status st = download({bad.chunk}, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), UpdateError::http(bad.key, "down"));
}

// An exception that escaped a thread's function would end the process. Here it has to come back as
// an Io error carrying the exception's text.
TEST_F(DownloadTest, AFaultInsideAWorkerBecomesAnError) {
  StoredChunk c = add(random_bytes(10, 1), false);
  reports_.after([](const Progress&) { throw std::runtime_error("callback broke"); });
  Status st = download({c.chunk}, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(st.error().text(), "chunk download failed: callback broke");
}

// The real HTTP store against a loopback server holding a store folder.
class HttpDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    // The base set-up creates the staging folder, which these tests need as well.
    DownloadTest::SetUp();
    server_.serve_directory(store_dir_.path());
    HttpStoreOptions options;
    options.attempts = 2;
    options.stall_timeout = std::chrono::milliseconds(30000);
    // Replaces the wait between attempts, so that a retry costs no real time.
    options.sleep = [](std::chrono::seconds) {};
    auto opened = HttpStore::open(server_.url(), "brackenhue-test", options);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    http_ = std::move(*opened);
  }

  // Writes the object under its key in the served folder, so the request path is the key with a
  // slash before it.
  StoredChunk publish(std::string_view raw, bool compress) {
    StoredChunk c = make_chunk(raw, compress);
    testing::put_file(store_dir_.path() / c.key, c.object);
    return c;
  }

  testkit::HttpTestServer server_;
  testing::TempDir store_dir_;
  std::unique_ptr<HttpStore> http_;
};

TEST_F(HttpDownloadTest, EightWorkersShareOneStore) {
  std::vector<StoredChunk> chunks;
  std::vector<Chunk> list;
  for (uint32_t i = 0; i < 24; ++i) {
    // Multiples of 3 are raw random chunks and the rest compressed text, so 8 of the 24 go out
    // raw.
    chunks.push_back(publish(i % 3 ? text_bytes(70000 + i, i) : random_bytes(3000 + i, i), i % 3));
    list.push_back(chunks.back().chunk);
  }
  ASSERT_TRUE(download_chunks(root(), *http_, list, 8, reports_.fn(), cancel_).ok());
  for (const StoredChunk& c : chunks) {
    EXPECT_EQ(server_.count("/" + c.key), 1u);
    EXPECT_EQ(sha256_hex(testing::file_text(chunks_dir() / c.chunk.id)), c.chunk.id);
  }
  EXPECT_EQ(reports_.all().size(), 24u);
}

TEST_F(HttpDownloadTest, AnAnswerLongerThanTheManifestSaysIsRefusedAtThatSize) {
  StoredChunk c = make_chunk(random_bytes(100, 1), false);
  // A long body without a length that stops after its first piece: the
  // download must refuse it from those bytes, not wait for the rest.
  testkit::Reply reply;
  // The body would be 64 MiB, but it pauses for 60 s after 4096 bytes. The first piece already
  // passes the 100 bytes the chunk allows.
  reply.generated_size = 64 * 1048576;
  reply.chunked = true;
  reply.piece_size = 4096;
  reply.stall_after = 4096;
  reply.stall_for = std::chrono::milliseconds(60000);
  server_.script("/" + c.key, reply);

  Status st = download_chunks(root(), *http_, {c.chunk}, 1, reports_.fn(), cancel_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kUntrusted) << st.error().text();
  // How many bytes had arrived at the refusal is not fixed, so only the text around the number is
  // compared.
  EXPECT_EQ(st.error().message().rfind(c.key + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" bytes, the manifest says 100"));
  EXPECT_EQ(server_.count("/" + c.key), 1u);  // no retry
  EXPECT_TRUE(names_in(chunks_dir()).empty());
}

// A line slower than eight floors but faster than one, throttled as a
// whole: the eight workers share about 16 KiB/s, each chunk would take more
// than a 60 s window even alone, and each worker gets an eighth of the line.
// The download finishes, since the floor judges what the whole download
// receives; a store that gives the whole download less than the floor is
// still given up. The clock runs on the bytes the store has received, so
// the line's speed is exact on any machine and nothing waits for real.
TEST_F(HttpDownloadTest, TheLowSpeedFloorJudgesWhatTheWholeDownloadReceives) {
  // At 16384 bytes per second one chunk of 1048576 bytes takes 64 s alone, and an eighth of the
  // line is 2048, below the floor of 4096, while the whole stays above it. At 1024 the whole line
  // is below the floor.
  const struct {
    uint64_t bytes_per_second;
    bool finishes;
  } cases[] = {{16384, true}, {1024, false}};
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes_per_second);
    std::vector<Chunk> list;
    for (int i = 0; i < 8; ++i) {
      // The seed runs on across both cases. Repeated ids would find the first case's files in the
      // folder and count as done without a request.
      StoredChunk chunk = make_chunk(random_bytes(1048576, seed++), false);
      testkit::Reply reply = testkit::Reply::with_body(chunk.object);
      reply.piece_size = 4096;
      server_.script("/" + chunk.key, reply, 2);
      list.push_back(chunk.chunk);
    }
    const HttpStore* line = nullptr;  // set before the download starts
    HttpStoreOptions options;
    options.attempts = 2;
    options.sleep = [](std::chrono::seconds) {};
    // The no-data bound has tests of its own.
    options.stall_timeout = std::chrono::hours(10);
    // Holds line by reference because the store exists only after open, which already receives
    // this clock; until then the time is 0. The rate is copied.
    options.clock = [&line, rate = c.bytes_per_second] {
      const uint64_t received = line ? line->received_bytes() : 0;
      // Multiplying first keeps fractions of a second: 16384 bytes at 16384 per second give
      // 1000000000 ns, one second. The full 8 MiB stay far below the 64-bit limit.
      return std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(received * 1000000000 / rate));
    };
    auto opened = HttpStore::open(server_.url(), "brackenhue-test", options);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    line = opened->get();

    Status st = download_chunks(root(), **opened, list, 8, reports_.fn(), cancel_);
    if (c.finishes) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      for (const Chunk& chunk : list) {
        EXPECT_EQ(sha256_hex(testing::file_text(chunks_dir() / chunk.id)), chunk.id);
      }
      // No chunk was tried twice.
      EXPECT_EQ(server_.total_count(), 8u);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), ErrorKind::kHttp) << st.error().text();
      EXPECT_TRUE(st.error().text().ends_with("less than 4096 bytes per second arrived for 60 s"))
          << st.error().text();
    }
  }
}

}  // namespace
}  // namespace quarvelle
