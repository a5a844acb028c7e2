/*
 * Serves GET requests with answers a test has queued. Each request is logged and takes its reply
 * from the queue of its path under one lock; the reply is then played without it, because it may
 * wait at a Gate, pause or stall. Plain bodies go out whole, shaped ones piece by piece through a
 * content provider. Test and server threads meet in Impl, which has one mutex for the queues,
 * folder and log and another for the stop flag. The destructor raises that flag before it stops
 * the server, or sleeping replies would hold up the join.
 */
#include "quarvelle/testing/http_test_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace quarvelle::testkit {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The file below `root` named by a request path, or nothing when the path
// has an empty, "." or ".." segment.
std::optional<std::filesystem::path> file_below(const std::filesystem::path& root,
                                                std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  std::filesystem::path out = root;
  // Adds one segment per turn: "/a/b" appends a, then b, and returns there because no slash is
  // left. "/a/" and "/" end in an empty segment and give nothing.
  while (true) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    out /= std::string(seg);
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

void clear_proxy_environment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace

// Keeps the top byte of a product that wraps at 64 bits, so each byte depends on its offset alone
// and a body can be made from any point. Offsets 0, 1 and 2 give 0x00, 0x9E and 0x3C.
char pattern_byte(uint64_t offset) {
  return static_cast<char>((offset * 0x9E3779B97F4A7C15ull) >> 56);
}

std::string pattern_bytes(uint64_t size) {
  std::string out(size, '\0');
  for (uint64_t i = 0; i < size; ++i) out[i] = pattern_byte(i);
  return out;
}

bool Gate::wait_for_arrivals(size_t n, std::chrono::milliseconds guard) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, guard, [&] { return arrived_ >= n; });
}

size_t Gate::arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrived_;
}

void Gate::open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::pass(std::chrono::milliseconds guard) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts first, so the increment happens even when the gate is open. With let_through_ 1 the
  // first arrival compares 1 <= 1 and passes; the second compares 2 <= 1 and waits.
  const bool at_once = ++arrived_ <= let_through_ || open_;
  // Waiters for arrivals and for opening share cv_, so all are woken and each checks its own
  // condition.
  cv_.notify_all();
  return at_once || cv_.wait_for(lock, guard, [&] { return open_; });
}

// Unlike pass, never waits for the gate: the server polls is_open instead, so that it can also
// notice a stop.
bool Gate::arrive() {
  bool at_once;
  {
    std::lock_guard<std::mutex> lock(mu_);
    at_once = ++arrived_ <= let_through_ || open_;
  }
  cv_.notify_all();
  return at_once;
}

bool Gate::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

Reply Reply::with_status(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::with_body(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply Reply::generated(uint64_t size) {
  Reply r;
  r.generated_size = size;
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::trickled(std::chrono::milliseconds every) {
  piece_size = 1;
  piece_delay = every;
  return *this;
}

// Copies of the returned function share one counter through the shared_ptr; the atomic increment
// gives each reading its own value, starting at 1 second.
std::function<std::chrono::steady_clock::time_point()> fast_clock() {
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  return [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks->fetch_add(1) + 1));
  };
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpTestServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<const Reply>>> scripts;  // guarded by mu
  std::optional<std::filesystem::path> root;                                // guarded by mu
  std::vector<RecordedRequest> log;                                         // guarded by mu

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;  // guarded by stop_mu

  // Waits `d`; true when the server is stopping (then at once).
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(stop_mu);
    return stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Logging and popping happen in one critical section, so the log order is also the order in
  // which replies are handed out. The folder is copied, so the file is read after the lock is
  // released.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record{req.method, req.path, {req.headers.begin(), req.headers.end()}};
    std::shared_ptr<const Reply> reply;
    std::optional<std::filesystem::path> folder;
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back(std::move(record));
      auto it = scripts.find(req.path);
      if (it != scripts.end() && !it->second.empty()) {
        reply = it->second.front();
        it->second.pop_front();
      }
      folder = root;
    }
    if (reply) {
      answer(std::move(reply), res);
    } else {
      fall_back(folder, req.path, res);
    }
  }

  // Starts from 404 and turns to 200 only once the file has been read, so every early return is a
  // 404.
  static void fall_back(const std::optional<std::filesystem::path>& folder, const std::string& path,
                        httplib::Response& res) {
    res.status = 404;
    if (!folder) return;
    auto file = file_below(*folder, path);
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(*file, ec)) return;
    std::ifstream in(*file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return;
    res.status = 200;
    res.set_content(body, "application/octet-stream");
  }

  // The body provider set here runs after this method has returned, which is why it holds a
  // reference of its own to the reply.
  void answer(std::shared_ptr<const Reply> r, httplib::Response& res) {
    if (r->hold && !r->hold->arrive()) {
      // Looks at the gate often; a stopping server ends the wait at once.
      while (!r->hold->is_open()) {
        if (pause(std::chrono::milliseconds(5))) return;
      }
    }
    if (r->answer_delay.count() > 0 && pause(r->answer_delay)) return;
    res.status = r->status;
    for (const auto& [name, value] : r->headers) res.headers.emplace(name, value);
    const bool shaped = r->generated_size || r->chunked || r->truncate_after ||
                        r->piece_delay.count() > 0 || r->stall_after;
    if (!shaped) {
      if (!r->body.empty()) res.set_content(r->body, "application/octet-stream");
      return;
    }
    // `size` is the full body length and `end` where sending stops. A 100-byte body with
    // truncate_after 40 has `end` 40; a truncate_after of 200 is capped to 100.
    const uint64_t size = r->generated_size.value_or(r->body.size());
    const uint64_t end = std::min(size, r->truncate_after.value_or(size));
    // Sends the piece at `offset`; false closes the connection.
    auto send = [this, r, end](uint64_t offset, httplib::DataSink& sink) -> bool {
      // Checked before the cut-off, so a 100-byte reply with stall_after and truncate_after both
      // at 40 stalls first and then closes.
      if (r->stall_after && offset >= *r->stall_after) {
        pause(r->stall_for);
        return false;
      }
      if (offset >= end) return false;  // cut off
      if (offset > 0 && r->piece_delay.count() > 0 && pause(r->piece_delay)) return false;
      uint64_t n = std::min<uint64_t>(std::max<size_t>(r->piece_size, 1), end - offset);
      // Shortens the piece to land exactly on the stall point: with stall_after 100 and pieces of
      // 64, first 64 and then 36 bytes go out.
      if (r->stall_after) n = std::min(n, *r->stall_after - offset);
      std::string piece;
      if (r->generated_size) {
        piece.resize(n);
        for (uint64_t i = 0; i < n; ++i) piece[i] = pattern_byte(offset + i);
      } else {
        piece = r->body.substr(offset, n);
      }
      return sink.write(piece.data(), piece.size());
    };
    if (r->chunked) {
      // A chunked body has no announced length, so a complete one must end with done(), which
      // sends the final chunk. A cut one never gets there: send returns false at `end` and the
      // client sees an unfinished body.
      const bool cut = end < size;
      res.set_chunked_content_provider("application/octet-stream",
                                       [send, size, cut](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= size && !cut) {
                                           sink.done();
                                           return true;
                                         }
                                         return send(offset, sink);
                                       });
    } else {
      res.set_content_provider(
          size, "application/octet-stream",
          [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
    }
  }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  clear_proxy_environment();
  Impl* impl = impl_.get();
  // Enough threads that idle keep-alive connections of many clients never
  // hold up a new request.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl->server.set_write_timeout(60, 0);
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    std::fprintf(stderr, "HttpTestServer: cannot bind a port on 127.0.0.1\n");
    std::abort();
  }
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() only works on a running server.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpTestServer::~HttpTestServer() {
  {
    // The flag is set under stop_mu so that no waiter can miss it between its check and its sleep.
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

int HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Copies the reply once and queues that same copy `times` times; a gate in `reply` is shared too,
// so its arrivals add up over them.
void HttpTestServer::script(const std::string& path, const Reply& reply, size_t times) {
  auto shared = std::make_shared<const Reply>(reply);
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& queue = impl_->scripts[path];
  for (size_t i = 0; i < times; ++i) queue.push_back(shared);
}

// Uses find, because operator[] would create an empty queue. A reply leaves the count when its
// request takes it, before it is sent.
size_t HttpTestServer::pending(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->scripts.find(path);
  return it == impl_->scripts.end() ? 0 : it->second.size();
}

void HttpTestServer::serve_directory(std::filesystem::path root) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->root = std::move(root);
}

// The reply joins the end of the queue, behind those already scripted for the path. A missing file
// is held as a 404.
std::shared_ptr<Gate> HttpTestServer::hold_next(const std::string& path,
                                                std::shared_ptr<Gate> gate) {
  std::optional<std::filesystem::path> root;
  {
    // Released before script() is called, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(impl_->mu);
    root = impl_->root;
  }
  httplib::Response file;
  Impl::fall_back(root, path, file);
  Reply held = Reply::with_status(file.status);
  held.body = file.body;
  held.hold = gate;
  script(path, held);
  return gate;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

// Requests are logged on arrival, so one still held at a gate is counted.
size_t HttpTestServer::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(),
                    [&](const RecordedRequest& r) { return r.path == path; }));
}

size_t HttpTestServer::total_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log.size();
}

}  // namespace quarvelle::testkit

#if defined(__SANITIZE_THREAD__)
// The packaged cpp-httplib is built without ThreadSanitizer, which then
// misses the ordering its own atomics give and reports the library's
// memory calls as races. Those calls are ignored; the code under test is
// instrumented and still checked. The same holds for OpenSSL under the
// HTTPS test server: its socket writes are reported as racing with the
// code under test closing a file that later got the same descriptor
// number.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "called_from_lib:libssl.so\n"
         "called_from_lib:libcrypto.so\n";
}
#endif
