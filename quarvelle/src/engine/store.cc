#include "quarvelle/src/engine/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/http_transfer.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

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

bool is_set(const CancelFlag* cancel) { return cancel && is_cancelled(*cancel); }

// Waits `wait` before another attempt: through the caller's sleep when
// there is one, else in pieces, looking at the cancel flag between them.
// False when the flag is set.
bool wait_before_retry(const HttpStoreOptions& o, std::chrono::seconds wait) {
  if (o.sleep) {
    o.sleep(wait);
    return !is_set(o.cancel);
  }
  std::chrono::milliseconds left = wait;
  while (left.count() > 0) {
    if (is_set(o.cancel)) return false;
    const auto piece = std::min(left, kStoreCancelPoll);
    std::this_thread::sleep_for(piece);
    left -= piece;
  }
  return !is_set(o.cancel);
}

// The most bytes a fetch accepts before it refuses the object.
uint64_t byte_cap(std::optional<FetchLimit> limit) {
  return limit ? std::min(limit->expected_size, kMaxStoreObject) : kMaxStoreObject;
}

// ---- Folder store helpers ----

struct FdCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

// Reads the file into `out`, using its memory: sizing a string that held an
// object before clears only the bytes past that object's length, and the
// read overwrites them anyway.
Status read_file(const std::string& path, std::string_view key, std::optional<FetchLimit> limit,
                 std::string& out) {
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
  return {};
}

}  // namespace

// ---- DirStore ----

DirStore::DirStore(std::string root) : root_(std::move(root)) {}

std::string DirStore::describe() const { return root_; }

Result<std::string> DirStore::fetch_object(std::string_view key,
                                           std::optional<FetchLimit> limit) const {
  std::string out;
  QV_TRY(fetch_object_into(key, limit, out));
  return out;
}

Status DirStore::fetch_object_into(std::string_view key, std::optional<FetchLimit> limit,
                                   std::string& out) const {
  QV_ASSIGN_OR_RETURN(std::filesystem::path path, safe_join(root_, key));
  return read_file(path.string(), key, limit, out);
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

  // The bytes every fetch of this store has received, all together: the
  // low-speed floor judges the download as a whole.
  std::atomic<uint64_t> received{0};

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

uint64_t HttpStore::received_bytes() const {
  return client_->received.load(std::memory_order_relaxed);
}

Result<std::unique_ptr<HttpStore>> HttpStore::open(std::string_view address,
                                                   std::string_view user_agent,
                                                   HttpStoreOptions options) {
  auto fail = [&](std::string reason) {
    return UpdateError::http(without_credentials(address), std::move(reason));
  };
  if (has_control_character(user_agent)) {
    return fail("invalid user agent: it contains control characters");
  }
  CURLcode init = curl_global_setup();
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
  std::string out;
  QV_TRY(fetch_object_into(key, limit, out));
  return out;
}

Status HttpStore::fetch_object_into(std::string_view key, std::optional<FetchLimit> limit,
                                    std::string& out) const {
  const std::string url = base_ + "/" + std::string(key);
  // Declared before the handle, which points at them, so that they outlive
  // it on every way out.
  HttpTransfer t;
  t.body = std::move(out);  // its memory receives the body
  char errbuf[CURL_ERROR_SIZE];
  CurlEasyPtr handle = client_->take();
  if (!handle) return UpdateError::http(std::string(key), "the HTTP request could not be created");
  CURL* easy = handle.get();
  t.cap = byte_cap(limit);
  t.stall_timeout = options_.stall_timeout;
  t.low_speed_limit = options_.low_speed_limit;
  t.low_speed_window = options_.low_speed_window;
  if (!limit) t.whole_timeout = options_.unknown_size_timeout;
  t.clock = options_.clock;
  t.shared_received = &client_->received;
  t.cancel = options_.cancel;

  HttpGet get;
  get.url = url;
  get.user_agent = user_agent_;
  get.connect_timeout = options_.connect_timeout;
  get.share = client_->share.get();
  CURLcode set = prepare_get(easy, get, t, errbuf);
  if (set != CURLE_OK) return UpdateError::http(std::string(key), curl_easy_strerror(set));

  auto stopped = [&] {
    client_->give_back(std::move(handle));
    return UpdateError::cancelled();
  };
  const uint32_t attempts = std::max<uint32_t>(options_.attempts, 1);
  uint64_t delay = kFirstDelay;
  std::string last_failure;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      auto wait = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(delay));
      if (!wait_before_retry(options_, wait)) return stopped();
      delay = std::min(2 * delay, kMaxDoubledDelay);
    }
    // A stopped job makes no further request.
    if (is_set(options_.cancel)) return stopped();
    t.reset();
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(easy);

    if (t.stop == HttpStop::kCancelled) return stopped();
    if (t.stop == HttpStop::kTooLarge) {
      client_->give_back(std::move(handle));
      return http_too_large(key, t.too_large_size, t.too_large_whole, limit);
    }
    if (t.stop == HttpStop::kStalled || t.stop == HttpStop::kTooSlow ||
        t.stop == HttpStop::kTimedOut || t.stop == HttpStop::kNoMemory) {
      last_failure = stop_text(t);
      continue;
    }
    if (rc != CURLE_OK && t.stop != HttpStop::kNotSuccess) {
      last_failure = transport_failure_text(rc, errbuf);
      continue;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (is_success_status(status)) {
      client_->give_back(std::move(handle));
      out = std::move(t.body);
      return {};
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
  // A stop during the last attempt is a stop, not a failed download.
  if (is_set(options_.cancel)) return stopped();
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
