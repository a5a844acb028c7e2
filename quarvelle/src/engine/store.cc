#include "quarvelle/src/engine/store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

// Buffers are reserved from an announced length only up to this much; past
// it they grow with the bytes that actually arrive.
constexpr uint64_t kMaxReserve = 33554432;
constexpr long kMaxRedirects = 10;
constexpr uint64_t kFirstDelay = 1;
constexpr uint64_t kMaxDoubledDelay = 30;
constexpr uint64_t kMaxRetryAfter = 120;

// An object longer than the manifest says: `n` is its whole length (an
// announced length, a file's size) when `whole`, else the bytes that arrived
// before the fetch stopped, of which the object holds at least as many.
UpdateError longer_than_manifest(std::string_view key, uint64_t n, bool whole, uint64_t expected) {
  return UpdateError::untrusted(std::string(key) + ": " + (whole ? "" : "at least ") +
                                std::to_string(n) + " bytes, the manifest says " +
                                std::to_string(expected));
}

// An HTTP object found too large: past kMaxStoreObject the store's own rule
// speaks, whatever the manifest says; below it, the manifest's size.
UpdateError http_too_large(std::string_view key, uint64_t n, bool whole,
                           std::optional<FetchLimit> limit) {
  if (!limit || n > kMaxStoreObject) {
    return UpdateError::untrusted(std::string(key) + " is larger than any store object");
  }
  return longer_than_manifest(key, n, whole, limit->expected_size);
}

// The most bytes a fetch accepts before it refuses the object.
uint64_t byte_cap(std::optional<FetchLimit> limit) {
  return limit ? std::min(limit->expected_size, kMaxStoreObject) : kMaxStoreObject;
}

// The address with a "user:password@" in its authority removed.
std::string without_credentials(std::string_view address) {
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  size_t start = scheme_end + 3;
  size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  size_t at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out += address.substr(start + at + 1);
  return out;
}

bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The registered reason phrases (IANA HTTP Status Code Registry).
const char* reason_phrase(long code) {
  static constexpr struct {
    long code;
    const char* phrase;
  } kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == code) return p.phrase;
  }
  return nullptr;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// ---- Folder store helpers ----

struct FdCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

Result<std::string> read_file(const std::string& path, std::string_view key,
                              std::optional<FetchLimit> limit) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return UpdateError::not_found(std::string(key));
    return UpdateError::io(e);
  }
  std::unique_ptr<int, FdCloser> fd(new int(raw));
  struct stat st;
  if (::fstat(raw, &st) != 0) return UpdateError::io(errno);
  uint64_t announced = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  if (limit && announced > limit->expected_size) {
    return longer_than_manifest(key, announced, true, limit->expected_size);
  }
  // Without a limit a folder object has no cap; with one, reading stops as
  // soon as the file turns out longer than its size said (it grew).
  uint64_t cap = limit ? limit->expected_size : UINT64_MAX;
  std::string out;
  size_t filled = 0;
  try {
    // One byte past the size lets the read that finds the end land in place.
    out.resize(static_cast<size_t>(announced) + 1);
    for (;;) {
      if (filled == out.size()) out.resize(std::max<size_t>(out.size() * 2, 65536));
      ssize_t n = ::read(raw, out.data() + filled, out.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return UpdateError::io(errno);
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
      if (filled > cap) return longer_than_manifest(key, filled, false, limit->expected_size);
    }
  } catch (const std::bad_alloc&) {
    return UpdateError::io(ENOMEM);
  } catch (const std::length_error&) {
    return UpdateError::io(ENOMEM);
  }
  out.resize(filled);
  return out;
}

// ---- libcurl ----

struct CurlShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlSharePtr = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

// libcurl's global set-up, done once per process; its outcome is kept.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Why an attempt was stopped from inside a callback.
enum class Stop { kNone, kNotSuccess, kTooLarge, kStalled, kNoMemory };

// The state of one attempt, shared with libcurl's callbacks on the calling
// thread only.
struct Transfer {
  uint64_t cap = kMaxStoreObject;
  std::chrono::milliseconds stall_timeout{0};
  CURL* easy = nullptr;

  // The answer being received; reset at each status line, so after a
  // redirect it describes the last answer.
  long status = 0;
  bool headers_done = false;
  std::optional<uint64_t> content_length;
  std::optional<std::string> retry_after;  // first value

  std::string body;
  Stop stop = Stop::kNone;
  // With kTooLarge: the announced length (whole) or the bytes received.
  uint64_t too_large_size = 0;
  bool too_large_whole = false;
  std::chrono::steady_clock::time_point last_activity;

  void reset() {
    status = 0;
    headers_done = false;
    content_length.reset();
    retry_after.reset();
    body.clear();
    stop = Stop::kNone;
    too_large_size = 0;
    too_large_whole = false;
    last_activity = std::chrono::steady_clock::now();
  }
};

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

bool name_is(std::string_view name, std::string_view want) {
  return name.size() == want.size() &&
         std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

// Called once per header line, status lines included, for every answer of
// the exchange (redirects too).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  t->last_activity = std::chrono::steady_clock::now();
  if (line.substr(0, 5) == "HTTP/") {
    t->status = 0;
    t->headers_done = false;
    t->content_length.reset();
    t->retry_after.reset();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      long code = 0;
      bool digits = true;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') digits = false;
        code = code * 10 + (line[i] - '0');
      }
      if (digits) t->status = code;
    }
    return n;
  }
  if (t->headers_done) return n;  // trailers
  if (trim_ows(line).empty()) {
    t->headers_done = true;
    if (!is_success(t->status)) return n;
    if (t->content_length && *t->content_length > t->cap) {
      t->stop = Stop::kTooLarge;
      t->too_large_size = *t->content_length;
      t->too_large_whole = true;
      return 0;
    }
    if (t->content_length) {
      try {
        t->body.reserve(static_cast<size_t>(std::min(*t->content_length, kMaxReserve)));
      } catch (const std::bad_alloc&) {
        t->stop = Stop::kNoMemory;
        return 0;
      }
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));
  try {
    if (name_is(name, "content-length")) {
      // libcurl itself rejects a bad length; here only a plain number counts.
      bool ok =
          !value.empty() && value.size() <= 19 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok) t->content_length = std::stoull(std::string(value));
    } else if (name_is(name, "retry-after") && !t->retry_after) {
      t->retry_after = std::string(value);
    }
  } catch (const std::exception&) {
    t->stop = Stop::kNoMemory;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  if (!is_success(t->status)) {
    // The status decides the outcome; its body is not needed.
    t->stop = Stop::kNotSuccess;
    return 0;
  }
  const uint64_t total = t->body.size() + n;
  if (total > t->cap) {
    // Only what arrived is known: the object holds at least that much.
    t->stop = Stop::kTooLarge;
    t->too_large_size = total;
    return 0;
  }
  try {
    if (total > t->body.capacity()) {
      // Grow geometrically but never past the cap, so an object at the
      // limit does not leave twice its room behind.
      uint64_t want = std::max<uint64_t>(total, uint64_t{2} * t->body.capacity());
      t->body.reserve(static_cast<size_t>(std::min(want, t->cap)));
    }
    t->body.append(data, n);
  } catch (const std::bad_alloc&) {
    t->stop = Stop::kNoMemory;
    return 0;
  }
  return n;
}

// Called by libcurl about once a second, and more often while data flows:
// ends an attempt whose answer has stopped arriving.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  // Until the request is on its way the connect time-out governs.
  curl_off_t pretransfer = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
      pretransfer == 0) {
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->stall_timeout) {
    t->stop = Stop::kStalled;
    return 1;
  }
  return 0;
}

}  // namespace

// ---- DirStore ----

DirStore::DirStore(std::string root) : root_(std::move(root)) {}

std::string DirStore::describe() const { return root_; }

Result<std::string> DirStore::fetch_object(std::string_view key,
                                           std::optional<FetchLimit> limit) const {
  QV_ASSIGN_OR_RETURN(std::filesystem::path path, safe_join(root_, key));
  return read_file(path.string(), key, limit);
}

// ---- HttpStore ----

// The store's one client: the share that all its requests use, and the idle
// request handles kept with their open connections for the next fetch.
// Connections are not put in the share: a shared connection cache is not
// safe for concurrent threads in libcurl, so each handle keeps its own.
struct HttpStore::Client {
  // One lock per kind of shared data, taken by libcurl through the callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  CurlSharePtr share;

  std::mutex idle_mu;
  std::vector<CurlEasyPtr> idle;  // guarded by idle_mu; destroyed before `share`

  ~Client() { idle.clear(); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  CurlEasyPtr take() {
    {
      std::lock_guard<std::mutex> lock(idle_mu);
      if (!idle.empty()) {
        CurlEasyPtr h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return CurlEasyPtr(curl_easy_init());
  }

  // Clears the handle's options first, so that no pointer into the finished
  // fetch (callback data, error buffer) stays behind; its connections stay.
  void give_back(CurlEasyPtr h) {
    curl_easy_reset(h.get());
    std::lock_guard<std::mutex> lock(idle_mu);
    try {
      idle.push_back(std::move(h));
    } catch (const std::bad_alloc&) {
      // The handle is simply dropped.
    }
  }
};

HttpStore::HttpStore(std::string base, std::string user_agent, HttpStoreOptions options,
                     std::unique_ptr<Client> client)
    : base_(std::move(base)),
      shown_base_(without_credentials(base_)),
      user_agent_(std::move(user_agent)),
      options_(std::move(options)),
      client_(std::move(client)) {}

HttpStore::~HttpStore() = default;

std::string HttpStore::describe() const { return shown_base_; }

Result<std::unique_ptr<HttpStore>> HttpStore::open(std::string_view address,
                                                   std::string_view user_agent,
                                                   HttpStoreOptions options) {
  auto fail = [&](std::string reason) {
    return UpdateError::http(without_credentials(address), std::move(reason));
  };
  // A header value may not hold control characters: a line break would end
  // the header and let the rest pass as headers of its own.
  if (has_control_character(user_agent)) {
    return fail("invalid user agent: it contains control characters");
  }
  CURLcode init = global_init();
  if (init != CURLE_OK) return fail(curl_easy_strerror(init));

  auto client = std::make_unique<Client>();
  client->share.reset(curl_share_init());
  if (!client->share) return fail("the HTTP client could not be created");
  CURLSH* sh = client->share.get();
  CURLSHcode rc = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, Client::lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, Client::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_USERDATA, client.get());
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return fail(curl_share_strerror(rc));

  std::string base(address);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::unique_ptr<HttpStore>(new HttpStore(std::move(base), std::string(user_agent),
                                                  std::move(options), std::move(client)));
}

Result<std::string> HttpStore::fetch_object(std::string_view key,
                                            std::optional<FetchLimit> limit) const {
  const std::string url = base_ + "/" + std::string(key);
  // Declared before the handle, which points at them, so that they outlive
  // it on every way out.
  Transfer t;
  char errbuf[CURL_ERROR_SIZE];
  CurlEasyPtr handle = client_->take();
  if (!handle) return UpdateError::http(std::string(key), "the HTTP request could not be created");
  CURL* easy = handle.get();
  t.cap = byte_cap(limit);
  t.stall_timeout = options_.stall_timeout;
  t.easy = easy;

  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, o, v);
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_USERAGENT, user_agent_.c_str());
  opt(CURLOPT_SHARE, client_->share.get());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Bytes as the server sent them: the manifest digest covers its gzip form.
  opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  if (set != CURLE_OK) return UpdateError::http(std::string(key), curl_easy_strerror(set));

  const uint32_t attempts = std::max<uint32_t>(options_.attempts, 1);
  uint64_t delay = kFirstDelay;
  std::string last_failure;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      auto wait = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(delay));
      if (options_.sleep) {
        options_.sleep(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
      delay = std::min(2 * delay, kMaxDoubledDelay);
    }
    t.reset();
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(easy);

    if (t.stop == Stop::kTooLarge) {
      client_->give_back(std::move(handle));
      return http_too_large(key, t.too_large_size, t.too_large_whole, limit);
    }
    if (t.stop == Stop::kStalled) {
      last_failure = "no data arrived for " + duration_text(options_.stall_timeout);
      continue;
    }
    if (t.stop == Stop::kNoMemory) {
      last_failure = "not enough memory for the answer";
      continue;
    }
    if (rc != CURLE_OK && t.stop != Stop::kNotSuccess) {
      last_failure = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      continue;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (is_success(status)) {
      client_->give_back(std::move(handle));
      return std::move(t.body);
    }
    if (status == 403) {
      client_->give_back(std::move(handle));
      return UpdateError::http(
          std::string(key),
          "HTTP 403 Forbidden: the store, or a filter on this network, refused the request");
    }
    if (status == 404) {
      client_->give_back(std::move(handle));
      return UpdateError::not_found(std::string(key));
    }
    if (t.retry_after) {
      if (auto seconds = parse_retry_after(*t.retry_after)) {
        delay = std::min(*seconds, kMaxRetryAfter);
      }
    }
    last_failure = http_status_text(status);
  }
  client_->give_back(std::move(handle));
  return UpdateError::http(std::string(key), last_failure);
}

std::optional<uint64_t> parse_retry_after(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string http_status_text(long code) {
  const char* phrase = reason_phrase(code);
  return "HTTP " + std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

// ---- open_store ----

Result<std::unique_ptr<Store>> open_store(std::string_view address, std::string_view user_agent) {
  return open_store(address, user_agent, HttpStoreOptions{});
}

Result<std::unique_ptr<Store>> open_store(std::string_view address, std::string_view user_agent,
                                          HttpStoreOptions options) {
  if (address.substr(0, 8) == "https://" || address.substr(0, 7) == "http://") {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<HttpStore> store,
                        HttpStore::open(address, user_agent, std::move(options)));
    return std::unique_ptr<Store>(std::move(store));
  }
  if (address.substr(0, 7) == "file://") address.remove_prefix(7);
  return std::unique_ptr<Store>(std::make_unique<DirStore>(std::string(address)));
}

}  // namespace quarvelle
