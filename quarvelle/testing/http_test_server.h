// A scriptable HTTP server on 127.0.0.1 for tests: it answers each path
// from a queue of scripted replies (status, headers, body, and faults such
// as a cut-off, slow or stalled body), falls back to the files of a folder
// (a test store) or 404 when the queue is empty, and records every request
// it gets.
//
//   HttpTestServer server;
//   server.script("/k", Reply::with_status(500), 5);   // five 500s, then
//   server.script("/k", Reply::with_body("data"));     // one 200
//   ... fetch server.url() + "/k" ...
//   EXPECT_EQ(server.count("/k"), 6u);
//
// Lifetime: the constructor binds an ephemeral port and starts serving on a
// thread of its own; the destructor wakes replies that are pacing or
// stalling, stops the server and joins its threads.
//
// Thread: every member may be called from any thread while the server runs;
// the script queues and the request log are guarded inside.
//
// The constructor also clears the proxy variables of the process
// (http_proxy, https_proxy, all_proxy, in both cases), so that loopback
// requests never go through a proxy named by the environment: construct
// servers before starting threads that make requests.
#ifndef QUARVELLE_TESTING_HTTP_TEST_SERVER_H_
#define QUARVELLE_TESTING_HTTP_TEST_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvelle::testkit {

// Byte `offset` of a generated body: a pattern that does not repeat with a
// short period, so a lost, doubled or reordered piece shows.
char pattern_byte(uint64_t offset);
// The first `size` bytes of the pattern.
std::string pattern_bytes(uint64_t size);

// A point at which scripted replies wait until the test opens it, so that a
// test knows a request has arrived and holds its answer as long as it
// needs, without timing anything:
//
//   auto gate = std::make_shared<Gate>();
//   Reply held = Reply::with_body("x");
//   held.hold = gate;
//   server.script("/k", held);
//   ... start a fetch of /k on another thread ...
//   ASSERT_TRUE(gate->wait_for_arrivals(1));   // the request is in
//   ... look at the world while the answer is held ...
//   gate->open();                              // it goes out now
//
// A held reply also ends when the server stops.
class Gate {
 public:
  // The first `let_through` requests are answered at once; later ones wait.
  explicit Gate(size_t let_through = 0) : let_through_(let_through) {}

  // Waits until `n` requests have reached the gate; false when they have
  // not within `guard` (a guard against a hang, never a timing).
  bool wait_for_arrivals(size_t n, std::chrono::milliseconds guard = std::chrono::seconds(60));
  size_t arrivals() const;
  // Lets every held and later reply through.
  void open();
  // For a thread of the test's own: arrives like a request and, unless it
  // may go on at once, waits until the gate opens; false when it has not
  // opened within `guard` (a guard against a hang, never a timing).
  bool pass(std::chrono::milliseconds guard = std::chrono::seconds(60));

  // For the server: counts a request that has arrived and tells whether it
  // may be answered at once; is_open tells when a held one may.
  bool arrive();
  bool is_open() const;

 private:
  const size_t let_through_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;  // guarded by mu_
  bool open_ = false;   // guarded by mu_
};

// A clock for the HTTP bounds (stall, low speed) that moves one second
// forward at every reading, from any thread: their windows pass within a
// few dozen readings, whatever the machine's speed.
std::function<std::chrono::steady_clock::time_point()> fast_clock();

// One scripted answer.
struct Reply {
  int status = 200;
  // When set, the request waits at this gate before anything is answered.
  std::shared_ptr<Gate> hold;
  // Wait this long before answering at all (no status line, no header).
  std::chrono::milliseconds answer_delay{0};
  // Sent in this order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this many bytes of the pattern, made piece by
  // piece, so that a huge body never sits in memory; `body` is ignored.
  std::optional<uint64_t> generated_size;
  // Chunked transfer coding instead of a Content-Length.
  bool chunked = false;
  // Announce the whole body but send only its first N bytes, then close the
  // connection.
  std::optional<uint64_t> truncate_after;
  // The body goes out in pieces of this many bytes...
  size_t piece_size = 65536;
  // ...with this pause before each piece but the first.
  std::chrono::milliseconds piece_delay{0};
  // After this many body bytes, send nothing for `stall_for`, then close.
  std::optional<uint64_t> stall_after;
  std::chrono::milliseconds stall_for{0};

  static Reply with_status(int status);
  static Reply with_body(std::string body);
  // `size` bytes of the pattern.
  static Reply generated(uint64_t size);
  Reply& header(std::string name, std::string value);
  // The body goes out a byte at a time, `every` apart: a line that never
  // stalls but crawls.
  Reply& trickled(std::chrono::milliseconds every);
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of header `name` (any case), if it was sent.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}", without a trailing "/".
  std::string url() const;

  // Appends `reply` `times` times to the queue of `path` (e.g. "/a/b").
  void script(const std::string& path, const Reply& reply, size_t times = 1);
  // Scripted replies of `path` not yet served.
  size_t pending(const std::string& path) const;

  // When a path has no scripted reply left, answer with the file at that
  // path below `root` (200), or 404 when there is none. Without a root the
  // fallback is always 404.
  void serve_directory(std::filesystem::path root);
  // The next request for `path` waits at `gate` (a new one by default),
  // then gets the file the served folder holds there now. Answers the gate.
  std::shared_ptr<Gate> hold_next(const std::string& path,
                                  std::shared_ptr<Gate> gate = std::make_shared<Gate>());

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Requests for `path` so far.
  size_t count(const std::string& path) const;
  size_t total_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvelle::testkit

#endif  // QUARVELLE_TESTING_HTTP_TEST_SERVER_H_
