#include "quarvelle/src/engine/store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelle/src/format/escape.h"
#include "quarvelle/testing/fs_fixture.h"
#include "quarvelle/testing/gzip.h"
#include "quarvelle/testing/http_test_server.h"

namespace quarvelle {

void PrintTo(const UpdateError& e, std::ostream* os) { *os << e.debug(); }

namespace {

using std::chrono::milliseconds;
using testkit::HttpTestServer;
using testkit::pattern_byte;
using testkit::pattern_bytes;
using testkit::Reply;

constexpr const char* kAgent = "brackenhue-launcher/0.2.1 (mac-arm64)";

// Checks a generated body without comparing every byte: its length, both
// ends and a byte of every page.
void expect_pattern(const std::string& body, uint64_t size) {
  ASSERT_EQ(body.size(), size);
  bool ok = true;
  auto check = [&](uint64_t i) { ok = ok && body[i] == pattern_byte(i); };
  for (uint64_t i = 0; i < std::min<uint64_t>(size, 65536); ++i) check(i);
  for (uint64_t i = size > 65536 ? size - 65536 : 0; i < size; ++i) check(i);
  for (uint64_t i = 4093; i < size; i += 4093) check(i);
  EXPECT_TRUE(ok) << "the body is not the pattern";
}

class HttpStoreTest : public ::testing::Test {
 protected:
  HttpStoreOptions options() {
    HttpStoreOptions o;
    o.sleep = [this](std::chrono::seconds s) {
      std::lock_guard<std::mutex> lock(waits_mu_);
      waits_.push_back(s.count());
    };
    return o;
  }

  std::unique_ptr<Store> open(HttpStoreOptions o, const std::string& address = "") {
    auto store = open_store(address.empty() ? server_.url() : address, kAgent, std::move(o));
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().text());
    return store.ok() ? std::move(store).value() : nullptr;
  }
  std::unique_ptr<Store> open() { return open(options()); }

  std::vector<long> waits() {
    std::lock_guard<std::mutex> lock(waits_mu_);
    return waits_;
  }

  HttpTestServer server_;

 private:
  std::mutex waits_mu_;
  std::vector<long> waits_;  // guarded by waits_mu_
};

TEST_F(HttpStoreTest, FiveFailuresThenSuccessWaitsOneToSixteenSeconds) {
  server_.script("/k", Reply::with_status(500), 5);
  server_.script("/k", Reply::with_body("the sixth body"));
  auto got = open()->fetch("k");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "the sixth body");
  EXPECT_EQ(waits(), (std::vector<long>{1, 2, 4, 8, 16}));
  EXPECT_EQ(server_.count("/k"), 6u);
}

TEST_F(HttpStoreTest, SixFailuresEndWithTheLastStatus) {
  server_.script("/k", Reply::with_status(500), 6);
  server_.script("/k", Reply::with_body("never asked for"));
  auto got = open()->fetch("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UpdateError::http("k", "HTTP 500 Internal Server Error"));
  EXPECT_EQ(got.error().text(), "download failed for k: HTTP 500 Internal Server Error");
  EXPECT_EQ(waits(), (std::vector<long>{1, 2, 4, 8, 16}));
  EXPECT_EQ(server_.count("/k"), 6u);
}

TEST_F(HttpStoreTest, StatusTexts) {
  const struct {
    int status;
    const char* reason;
  } cases[] = {
      {503, "HTTP 503 Service Unavailable"},
      {502, "HTTP 502 Bad Gateway"},
      {429, "HTTP 429 Too Many Requests"},
      {401, "HTTP 401 Unauthorized"},
      {410, "HTTP 410 Gone"},
      {304, "HTTP 304 Not Modified"},
      {599, "HTTP 599 <unknown status code>"},
      {499, "HTTP 499 <unknown status code>"},
  };
  auto o = options();
  o.attempts = 1;
  auto store = open(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.script("/k", Reply::with_status(c.status));
    auto got = store->fetch("k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), UpdateError::http("k", c.reason));
  }
  EXPECT_TRUE(waits().empty());
}

TEST_F(HttpStoreTest, RetryAfterSetsTheNextWait) {
  struct Answer {
    int status;
    std::vector<const char*> retry_after;
  };
  const struct {
    const char* name;
    std::vector<Answer> answers;  // then a 200
    std::vector<long> waits;
  } cases[] = {
      {"capped at 120 s, then doubling from there up to 30 s",
       {{503, {"300"}}, {503, {}}, {503, {}}},
       {120, 30, 30}},
      {"a plus sign", {{503, {"+5"}}, {503, {}}}, {5, 10}},
      {"zero stays zero when doubled", {{503, {"0"}}, {503, {}}, {503, {}}}, {0, 0, 0}},
      {"an HTTP date keeps the doubling",
       {{429, {"Wed, 21 Oct 2015 07:28:00 GMT"}}, {503, {}}},
       {1, 2}},
      {"the largest 64-bit value", {{503, {"18446744073709551615"}}}, {120}},
      {"leading zeros", {{503, {"007"}}}, {7}},
      {"only the first value counts", {{503, {"7", "9"}}}, {7}},
      {"each answer may name a delay", {{503, {"3"}}, {502, {"50"}}}, {3, 50}},
      {"a date after a delay keeps the doubled delay", {{503, {"3"}}, {503, {"soon"}}}, {3, 6}},
      {"a minus sign is ignored", {{503, {"-5"}}}, {1}},
      {"a sign alone is ignored", {{503, {"+"}}}, {1}},
      {"two signs are ignored", {{503, {"++5"}}}, {1}},
      {"inner spaces are ignored", {{503, {"5 5"}}}, {1}},
      {"a unit is ignored", {{503, {"5s"}}}, {1}},
      {"a fraction is ignored", {{503, {"1.5"}}}, {1}},
      {"a value past 64 bits is ignored", {{503, {"18446744073709551616"}}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    for (const auto& a : c.answers) {
      Reply r = Reply::with_status(a.status);
      for (const char* v : a.retry_after) r.header("Retry-After", v);
      server.script("/k", r);
    }
    server.script("/k", Reply::with_body("ok"));
    std::vector<long> seen;
    HttpStoreOptions o;
    o.sleep = [&seen](std::chrono::seconds s) { seen.push_back(s.count()); };
    auto store = open_store(server.url(), kAgent, o);
    ASSERT_TRUE(store.ok());
    auto got = (*store)->fetch("k");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(seen, c.waits);
  }
}

TEST_F(HttpStoreTest, ForbiddenAndNotFoundEndAtOnce) {
  auto store = open();
  server_.script("/a", Reply::with_status(403).header("Retry-After", "1"));
  server_.script("/a", Reply::with_body("never asked for"));
  auto a = store->fetch("a");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(),
            "download failed for a: HTTP 403 Forbidden: the store, or a filter on this network, "
            "refused the request");
  EXPECT_EQ(a.error().kind(), ErrorKind::kHttp);

  server_.script("/b", Reply::with_status(404));
  server_.script("/b", Reply::with_body("never asked for"));
  auto b = store->fetch("b");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), UpdateError::not_found("b"));

  EXPECT_EQ(server_.count("/a"), 1u);
  EXPECT_EQ(server_.count("/b"), 1u);
  EXPECT_TRUE(waits().empty());
}

TEST_F(HttpStoreTest, TransportFailuresAreRetriedWithTheClientsText) {
  std::string closed_address;
  {
    HttpTestServer gone;
    closed_address = gone.url();
  }
  auto o = options();
  o.attempts = 2;
  auto got = open(o, closed_address)->fetch("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kHttp);
  EXPECT_EQ(got.error().key(), "k");
  EXPECT_FALSE(got.error().message().empty());
  EXPECT_EQ(got.error().message().rfind("HTTP ", 0), std::string::npos) << got.error().message();
  EXPECT_EQ(waits(), (std::vector<long>{1}));
}

TEST_F(HttpStoreTest, CutOffBodyIsRetried) {
  Reply cut = Reply::with_body(pattern_bytes(1000));
  cut.truncate_after = 300;
  server_.script("/k", cut);
  Reply cut_chunked = cut;
  cut_chunked.chunked = true;
  server_.script("/k", cut_chunked);
  server_.script("/k", Reply::with_body(pattern_bytes(1000)));
  auto got = open()->fetch("k");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, pattern_bytes(1000));
  EXPECT_EQ(waits(), (std::vector<long>{1, 2}));
}

TEST_F(HttpStoreTest, AnnouncedBodyOverTheLimitIsRefusedAtOnce) {
  // A second answer waits behind the refused one: a retry would get it.
  Reply over;
  over.generated_size = kMaxStoreObject + 1;
  server_.script("/over", over);
  server_.script("/over", Reply::with_body("a retry"));
  auto refused = open()->fetch("over");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), UpdateError::untrusted("over is larger than any store object"));
  EXPECT_EQ(server_.count("/over"), 1u);
  EXPECT_TRUE(waits().empty());
}

TEST_F(HttpStoreTest, ExpectedSizeRefusesALongerObject) {
  auto store = open();
  // Announced length above the expected size.
  server_.script("/a", Reply::with_body(pattern_bytes(1000)));
  auto a = store->fetch("a", FetchLimit{999});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), UpdateError::untrusted("a: 1000 bytes, the manifest says 999"));

  // No announced length: the bytes received so far are named as a least
  // length.
  Reply chunked = Reply::with_body(pattern_bytes(1000));
  chunked.chunked = true;
  server_.script("/b", chunked);
  auto b = store->fetch("b", FetchLimit{999});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), UpdateError::untrusted("b: at least 1000 bytes, the manifest says 999"));

  // Equal or shorter objects are returned as they are; the caller compares.
  server_.script("/c", Reply::with_body(pattern_bytes(1000)), 2);
  auto exact = store->fetch("c", FetchLimit{1000});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, pattern_bytes(1000));
  auto shorter = store->fetch("c", FetchLimit{5000});
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(shorter->size(), 1000u);

  EXPECT_EQ(server_.count("/a") + server_.count("/b"), 2u);
  EXPECT_TRUE(waits().empty());
}

TEST_F(HttpStoreTest, ExpectedSizeRefusesBeforeTheBodyEnds) {
  // Every answer would go on for a minute: huge announced bodies, and a
  // chunked one that stalls after its first pieces. The refusal must not
  // wait for any, and its text names only what is known: an announced
  // length past the largest store object is the store's own refusal, and a
  // body without a length is at least what arrived before it stopped.
  Reply announced;
  announced.generated_size = uint64_t{1} << 40;
  announced.stall_after = 4096;
  announced.stall_for = milliseconds(60000);
  server_.script("/a", announced);
  Reply just_over = announced;
  just_over.generated_size = kMaxStoreObject + 1;
  server_.script("/c", just_over);
  Reply unannounced = announced;
  unannounced.chunked = true;
  unannounced.piece_size = 1024;
  server_.script("/b", unannounced);

  auto o = options();
  o.stall_timeout = milliseconds(30000);
  auto store = open(o);
  auto a = store->fetch("a", FetchLimit{100});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), UpdateError::untrusted("a is larger than any store object"));
  auto c = store->fetch("c", FetchLimit{65536});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), UpdateError::untrusted("c is larger than any store object"));

  auto b = store->fetch("b", FetchLimit{2000});
  ASSERT_FALSE(b.ok());
  ASSERT_EQ(b.error().kind(), ErrorKind::kUntrusted) << b.error().text();
  const std::string& m = b.error().message();
  const std::string head = "b: at least ";
  const std::string tail = " bytes, the manifest says 2000";
  ASSERT_TRUE(m.starts_with(head) && m.ends_with(tail)) << m;
  const uint64_t received =
      std::stoull(m.substr(head.size(), m.size() - head.size() - tail.size()));
  EXPECT_GT(received, 2000u) << m;
  EXPECT_LE(received, 4096u) << m << ": more than the server sent before it stalled";
  EXPECT_EQ(server_.count("/a") + server_.count("/b") + server_.count("/c"), 3u) << "no retry";
}

TEST_F(HttpStoreTest, BaseAddressLosesTrailingSlashes) {
  auto store = open(options(), server_.url() + "/store///");
  EXPECT_EQ(store->describe(), server_.url() + "/store");
  server_.script("/store/ue5/chunks/ab/x.bin", Reply::with_body("x"));
  auto got = store->fetch("ue5/chunks/ab/x.bin");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "x");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/store/ue5/chunks/ab/x.bin");
}

TEST_F(HttpStoreTest, RedirectsAreFollowed) {
  Reply moved = Reply::with_body("<a href=/new>moved</a>");
  moved.status = 302;
  server_.script("/old", moved.header("Location", server_.url() + "/new"));
  server_.script("/new", Reply::with_body("moved"));
  auto got = open()->fetch("old");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "moved");
  EXPECT_EQ(server_.count("/new"), 1u);
}

TEST_F(HttpStoreTest, RequestsCarryTheUserAgentAndNoContentEncoding) {
  const std::string raw = "{\"schema\":\"brackenhue.ue5.manifest/1\"}";
  const std::string packed = testing::gzip_bytes(raw);
  server_.script("/m.json.gz", Reply::with_body(packed).header("Content-Encoding", "gzip"));
  auto got = open()->fetch("m.json.gz");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, packed) << "the body must arrive as sent, not decoded";
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), kAgent);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
}

TEST_F(HttpStoreTest, CredentialsAreUsedButNeverShown) {
  const std::string host = server_.url().substr(std::string("http://").size());
  const std::string address = "http://user:s3cret@" + host + "/";
  auto store = open(options(), address);
  EXPECT_EQ(store->describe(), server_.url());

  server_.script("/k", Reply::with_body("x"));
  ASSERT_TRUE(store->fetch("k").ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic dXNlcjpzM2NyZXQ=");

  auto refused = open_store(address, "agent\r\nX-Injected: 1", options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().key(), server_.url() + "/");
  EXPECT_EQ(refused.error().text().find("s3cret"), std::string::npos);
}

TEST(HttpStoreDescribeTest, ShowsTheBaseWithoutCredentials) {
  const struct {
    const char* address;
    const char* shown;
  } cases[] = {
      {"https://user:pass@cdn.example.com/store///", "https://cdn.example.com/store"},
      {"http://user@cdn.example.com:8080", "http://cdn.example.com:8080"},
      {"https://a:b@c@cdn.example.com/", "https://cdn.example.com"},
      {"https://cdn.example.com/a@b/", "https://cdn.example.com/a@b"},
      {"https://cdn.example.com?x=@y", "https://cdn.example.com?x=@y"},
      {"https://cdn.example.com", "https://cdn.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto store = open_store(c.address, kAgent);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)->describe(), c.shown);
  }
}

TEST_F(HttpStoreTest, ControlCharactersInTheUserAgentAreRefused) {
  for (const char* agent :
       {"agent\r\nX-Injected: 1", "agent\n", "agent\rx", "a\tb", "a\x7f", "a\x01"}) {
    SCOPED_TRACE(json_quote(agent));
    auto got = open_store(server_.url() + "/", agent, options());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), UpdateError::http(server_.url() + "/",
                                             "invalid user agent: it contains control characters"));
  }
  EXPECT_EQ(server_.total_count(), 0u);
  // Bytes above ASCII are allowed in a header value.
  EXPECT_TRUE(open_store(server_.url(), "brackenhue \xc3\xa9", options()).ok());
}

TEST_F(HttpStoreTest, SlowButMovingBodyOutlastsTheStallTimeout) {
  // Three seconds of body, a piece every 100 ms, against a 2 s stall bound:
  // no bound covers the whole exchange of an object of known size. (A gap
  // twenty times the pieces' one, so that a busy machine does not make a
  // stall of it.)
  Reply slow;
  slow.generated_size = 1500;
  slow.piece_size = 50;
  slow.piece_delay = milliseconds(100);
  server_.script("/k", slow);
  auto o = options();
  o.stall_timeout = milliseconds(2000);
  o.connect_timeout = milliseconds(10000);
  o.unknown_size_timeout = milliseconds(2000);
  auto got = open(o)->fetch("k", FetchLimit{1500});
  ASSERT_TRUE(got.ok()) << got.error().text();
  expect_pattern(*got, 1500);
  EXPECT_TRUE(waits().empty());
}

TEST_F(HttpStoreTest, StalledAnswerIsRetriedThenFails) {
  Reply stalled;
  stalled.generated_size = 1000;
  stalled.stall_after = 100;
  stalled.stall_for = milliseconds(60000);
  server_.script("/body", stalled, 2);
  Reply silent = Reply::with_body("late");
  silent.answer_delay = milliseconds(60000);
  server_.script("/head", silent, 2);

  auto o = options();
  o.stall_timeout = milliseconds(500);
  o.attempts = 2;
  auto store = open(o);
  for (const char* key : {"body", "head"}) {
    SCOPED_TRACE(key);
    auto got = store->fetch(key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), UpdateError::http(key, "no data arrived for 500 ms"));
    EXPECT_EQ(server_.count(std::string("/") + key), 2u);
  }
  EXPECT_EQ(waits(), (std::vector<long>{1, 1}));
}

// A store that sends a byte every 20 ms never stalls; the low-speed floor
// gives each attempt up, and the fetch retries as for a stall. The clock
// moves a second at every reading, so the windows pass without waiting.
TEST_F(HttpStoreTest, TricklingAnswerIsRetriedThenFails) {
  server_.script("/k", Reply::generated(100000).trickled(milliseconds(20)), 2);
  auto o = options();
  o.stall_timeout = std::chrono::hours(10);
  o.attempts = 2;
  o.clock = testkit::fast_clock();
  auto got = open(o)->fetch("k", FetchLimit{100000});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            UpdateError::http("k", "less than 4096 bytes per second arrived for 60 s"));
  EXPECT_EQ(server_.count("/k"), 2u);
  EXPECT_EQ(waits(), (std::vector<long>{1}));
}

// An object whose size nothing has said (a channel pointer) kept just
// above the floor: past the whole-answer bound the attempt is given up and
// the fetch retries as for a stall, where before it ran for as long as the
// store kept it moving. The clock moves a second at every reading.
TEST_F(HttpStoreTest, AnObjectOfUnknownSizeMustArriveWholeWithinItsBound) {
  server_.script("/k", Reply::generated(3000).trickled(milliseconds(5)), 2);
  auto o = options();
  o.stall_timeout = std::chrono::hours(10);
  o.low_speed_limit = 0;
  o.attempts = 2;
  o.clock = testkit::fast_clock();
  auto got = open(o)->fetch("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UpdateError::http("k", "the answer did not arrive whole within 60 s"));
  EXPECT_EQ(server_.count("/k"), 2u);
  EXPECT_EQ(waits(), (std::vector<long>{1}));
}

// An answer without a length grows its buffer as it arrives: the room it
// takes stays within what the fetch accepts, however the pieces fall.
TEST_F(HttpStoreTest, AnAnswerWithoutALengthTakesNoMoreRoomThanItsLimit) {
  for (size_t piece : {1000u, 4096u, 7777u}) {
    SCOPED_TRACE(piece);
    Reply unannounced = Reply::generated(100000);
    unannounced.chunked = true;
    unannounced.piece_size = piece;
    server_.script("/k", unannounced);
    std::string into;
    ASSERT_TRUE(open()->fetch_into("k", FetchLimit{100000}, into).ok());
    expect_pattern(into, 100000);
    EXPECT_LE(into.capacity(), 100000u);
  }
}

// libcurl refuses a header line over 100 KB with its out-of-memory code and
// no text: the player is told what the server sent, not that the computer
// ran out of memory.
TEST_F(HttpStoreTest, AHeaderTooLargeIsNotBlamedOnThePlayersMemory) {
  server_.script("/k", Reply::with_body("x").header("X-Padding", std::string(150 * 1024, 'a')), 6);
  auto got = open()->fetch("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            UpdateError::http("k", "a header of the answer is too large, or memory ran out"));
}

// A job's Pause (the cancel flag) while the store answers 503: the fetch
// makes no further request and fails with Cancelled, not with the download
// error; a fetch after the Pause makes no request at all.
TEST_F(HttpStoreTest, AStopBetweenAttemptsEndsTheFetchAsCancelled) {
  server_.script("/k", Reply::with_status(503), 6);
  CancelFlag cancel(false);
  auto o = options();
  o.cancel = &cancel;
  o.sleep = [&, record = o.sleep](std::chrono::seconds s) {
    record(s);
    cancel = true;
  };
  auto store = open(o);
  auto got = store->fetch("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UpdateError::cancelled());
  EXPECT_EQ(server_.count("/k"), 1u);
  EXPECT_EQ(waits(), (std::vector<long>{1}));

  got = store->fetch("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UpdateError::cancelled());
  EXPECT_EQ(server_.count("/k"), 1u);
}

// The store's own wait (here the two minutes a Retry-After asks for) and a
// request under way (here an answer that trickles in) both end soon after
// the flag is set: the fetch is Cancelled, with no further request.
TEST_F(HttpStoreTest, AStopEndsTheWaitOrTheRequestUnderWay) {
  Reply busy = Reply::with_status(503).header("Retry-After", "120");
  Reply trickle = Reply::generated(1000000).trickled(milliseconds(100));
  const std::pair<std::string, Reply> cases[] = {{"/waiting", busy}, {"/receiving", trickle}};
  for (const auto& [path, reply] : cases) {
    SCOPED_TRACE(path);
    auto gate = std::make_shared<testkit::Gate>();
    Reply held = reply;
    held.hold = gate;
    server_.script(path, held);
    server_.script(path, reply, 5);
    CancelFlag cancel(false);
    HttpStoreOptions o;  // the store's own waits
    o.cancel = &cancel;
    auto store = open(o);
    auto fetching = std::async(std::launch::async, [&] { return store->fetch(path.substr(1)); });
    ASSERT_TRUE(gate->wait_for_arrivals(1));
    gate->open();
    cancel = true;
    // A guard against a hang, not a timing: without the flag the fetch
    // would take minutes.
    ASSERT_EQ(fetching.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto got = fetching.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), UpdateError::cancelled());
    EXPECT_EQ(server_.count(path), 1u);
  }
}

TEST_F(HttpStoreTest, ConnectTimeoutBoundsAConnectionThatNeverOpens) {
  // A listener with a full accept queue: the kernel drops further SYNs, so
  // a connection attempt hangs until the client gives up.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  auto o = options();
  o.connect_timeout = milliseconds(300);
  o.stall_timeout = milliseconds(60000);
  o.attempts = 1;
  auto address = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto got = open(o, address)->fetch("k");
  for (int s : fillers) ::close(s);
  ::close(listener);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kHttp);
  // libcurl words it in several ways ("Timeout was reached", "Connection
  // timed out after ...", "Connection timeout after ...").
  std::string reason = got.error().message();
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(reason.find("time"), std::string::npos) << got.error().message();
}

TEST_F(HttpStoreTest, ConcurrentFetchesShareOneStore) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  auto size_of = [](int i) { return static_cast<uint64_t>(1000 + 37000 * i); };
  for (int i = 0; i < kThreads; ++i) {
    Reply r;
    r.generated_size = size_of(i);
    r.chunked = i % 2 == 1;
    server_.script("/k" + std::to_string(i), r, kRounds);
  }
  for (int t = 0; t < kThreads; ++t) {
    server_.script("/flaky" + std::to_string(t),
                   Reply::with_status(503).header("Retry-After", "0"));
    server_.script("/flaky" + std::to_string(t), Reply::with_body("ok"));
  }
  // By name, so that the threads also share the client's name cache.
  auto store = open(options(), "http://localhost:" + std::to_string(server_.port()));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        int i = (t + round) % kThreads;
        auto got = store->fetch("k" + std::to_string(i));
        if (!got.ok() || got->size() != size_of(i) ||
            (*got)[got->size() - 1] != pattern_byte(size_of(i) - 1)) {
          ++failures;
        }
      }
      auto flaky = store->fetch("flaky" + std::to_string(t));
      if (!flaky.ok() || *flaky != "ok") ++failures;
      auto missing = store->fetch("missing");
      if (missing.ok() || missing.error().kind() != ErrorKind::kNotFound) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.total_count(), static_cast<size_t>(kThreads * (kRounds + 3)));
  EXPECT_EQ(waits().size(), static_cast<size_t>(kThreads));
}

TEST_F(HttpStoreTest, ServerAndFolderGiveTheSameObjects) {
  testing::TempDir tmp;
  const std::filesystem::path& root = tmp.path();
  std::filesystem::create_directories(root / "ue5" / "chunks" / "ab");
  const std::string bytes = pattern_bytes(70000);
  std::ofstream(root / "ue5" / "chunks" / "ab" / "x.bin", std::ios::binary) << bytes;
  server_.serve_directory(root);
  server_.script("/ue5/chunks/ab/x.bin", Reply::with_status(503));  // then the folder

  auto http = open();
  DirStore dir(root.string());
  for (const Store* store :
       {static_cast<const Store*>(http.get()), static_cast<const Store*>(&dir)}) {
    SCOPED_TRACE(store->describe());
    auto got = store->fetch("ue5/chunks/ab/x.bin");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, bytes);
    auto missing = store->fetch("ue5/chunks/ab/y.bin");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), UpdateError::not_found("ue5/chunks/ab/y.bin"));
  }
  EXPECT_EQ(server_.count("/ue5/chunks/ab/x.bin"), 2u);
  EXPECT_EQ(waits(), (std::vector<long>{1}));
}

// A worker fetches object after object into one string: the answers are the
// objects, and the string's memory is used again once it is large enough.
TEST_F(HttpStoreTest, FetchIntoUsesTheCallersMemoryAgain) {
  testing::TempDir tmp;
  const std::filesystem::path& root = tmp.path();
  const std::string big = pattern_bytes(70000);
  const std::string small = pattern_bytes(100);
  std::ofstream(root / "big.bin", std::ios::binary) << big;
  std::ofstream(root / "small.bin", std::ios::binary) << small;
  server_.serve_directory(root);

  auto http = open();
  DirStore dir(root.string());
  for (const Store* store :
       {static_cast<const Store*>(http.get()), static_cast<const Store*>(&dir)}) {
    SCOPED_TRACE(store->describe());
    std::string into;
    ASSERT_TRUE(store->fetch_into("big.bin", FetchLimit{big.size()}, into).ok());
    EXPECT_EQ(into, big);
    const char* memory = into.data();
    ASSERT_TRUE(store->fetch_into("small.bin", FetchLimit{small.size()}, into).ok());
    EXPECT_EQ(into, small);
    ASSERT_TRUE(store->fetch_into("big.bin", FetchLimit{big.size()}, into).ok());
    EXPECT_EQ(into, big);
    EXPECT_EQ(into.data(), memory);

    Status missing = store->fetch_into("none.bin", FetchLimit{10}, into);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), UpdateError::not_found("none.bin"));
    Status longer = store->fetch_into("big.bin", FetchLimit{big.size() - 1}, into);
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error(),
              UpdateError::untrusted("big.bin: 70000 bytes, the manifest says 69999"));
  }
}

// ---- Folder stores and open_store ----

class DirStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "store";
    std::filesystem::create_directories(root_ / "ue5" / "chunks");
  }

  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  testing::TempDir tmp_;
  std::filesystem::path root_;
};

TEST_F(DirStoreTest, PathAndFileAddressOpenTheSameFolder) {
  const std::string bytes("a\0b\xff\n", 5);
  write(root_ / "ue5" / "chunks" / "x.bin", bytes);
  for (const std::string& address : {root_.string(), "file://" + root_.string()}) {
    SCOPED_TRACE(address);
    auto store = open_store(address, kAgent);
    ASSERT_TRUE(store.ok());
    EXPECT_NE(dynamic_cast<DirStore*>(store->get()), nullptr);
    EXPECT_EQ((*store)->describe(), root_.string());
    auto got = (*store)->fetch("ue5/chunks/x.bin");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, bytes);
  }
}

TEST_F(DirStoreTest, OnlyLowerCaseHttpSchemesOpenAnHttpStore) {
  for (const char* address : {"HTTP://x", "Https://example.com/store", "http:/x", "file:/x",
                              "FILE:///tmp", "ftp://example.com"}) {
    SCOPED_TRACE(address);
    auto store = open_store(address, kAgent);
    ASSERT_TRUE(store.ok());
    EXPECT_NE(dynamic_cast<DirStore*>(store->get()), nullptr);
    EXPECT_EQ((*store)->describe(), address);
  }
  auto http = open_store("http://127.0.0.1:1/", kAgent);
  ASSERT_TRUE(http.ok());
  EXPECT_NE(dynamic_cast<HttpStore*>(http->get()), nullptr);
  EXPECT_EQ((*http)->describe(), "http://127.0.0.1:1");
  // The text after "file://" is used unchanged: no decoding, no host part.
  auto file = open_store("file://localhost/a%20b", kAgent);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->describe(), "localhost/a%20b");
}

TEST_F(DirStoreTest, KeyBreakingAPathRuleFailsBeforeAnyFileIsOpened) {
  // The file the key points at exists, so opening it would succeed.
  write(tmp_.path() / "outside.json", "secret");
  DirStore store(root_.string());
  auto got = store.fetch("../outside.json");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kMalformed);
  EXPECT_EQ(got.error().message().rfind("../outside.json: ", 0), 0u) << got.error().message();
}

TEST_F(DirStoreTest, MissingAndUnreadableObjects) {
  write(root_ / "file", "x");
  DirStore store(root_.string());
  auto missing = store.fetch("ue5/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), UpdateError::not_found("ue5/none.json"));
  auto below_a_file = store.fetch("file/x");
  ASSERT_FALSE(below_a_file.ok());
  EXPECT_EQ(below_a_file.error(), UpdateError::not_found("file/x"));
  auto folder = store.fetch("ue5/chunks");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), UpdateError::io(EISDIR));
  EXPECT_EQ(DirStore((tmp_.path() / "no-such-folder").string()).fetch("a").error(),
            UpdateError::not_found("a"));
}

TEST_F(DirStoreTest, ExpectedSize) {
  write(root_ / "k", pattern_bytes(100));
  write(root_ / "empty", "");
  DirStore store(root_.string());
  auto longer = store.fetch("k", FetchLimit{99});
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), UpdateError::untrusted("k: 100 bytes, the manifest says 99"));
  EXPECT_EQ(store.fetch("k", FetchLimit{100}).value(), pattern_bytes(100));
  EXPECT_EQ(store.fetch("k", FetchLimit{1000}).value(), pattern_bytes(100));
  EXPECT_EQ(store.fetch("empty").value(), "");
}

}  // namespace
}  // namespace quarvelle
