#include "quarvelle/src/engine/http_transfer.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "quarvelle/src/format/escape.h"

namespace quarvelle {
namespace {

// Buffers are reserved from an announced length only up to this much; past
// it they grow with the bytes that actually arrive.
constexpr uint64_t kMaxReserve = 33554432;
constexpr long kMaxRedirects = 10;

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

// Gives `s` room for `n` bytes, exactly that much when it must grow:
// std::string::reserve may round a request up to twice the room it had, which
// would let an answer near its cap take twice the cap. May throw bad_alloc.
void reserve_exactly(std::string& s, uint64_t n) {
  if (n <= s.capacity()) return;
  std::string grown;
  grown.reserve(static_cast<size_t>(n));
  grown.append(s);
  s.swap(grown);
}

// Called once per header line, status lines included, for every answer of
// the exchange (redirects too).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  t->last_activity = t->now();
  t->window_bytes += n;
  if (t->shared_received) t->shared_received->fetch_add(n, std::memory_order_relaxed);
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
    if (!is_success_status(t->status)) return n;
    if (t->content_length && *t->content_length > t->cap) {
      t->stop = HttpStop::kTooLarge;
      t->too_large_size = *t->content_length;
      t->too_large_whole = true;
      return 0;
    }
    if (t->content_length && !t->sink) {
      try {
        reserve_exactly(t->body, std::min(*t->content_length, kMaxReserve));
      } catch (const std::bad_alloc&) {
        t->stop = HttpStop::kNoMemory;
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
    t->stop = HttpStop::kNoMemory;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const size_t n = size * count;
  t->last_activity = t->now();
  t->window_bytes += n;
  if (t->shared_received) t->shared_received->fetch_add(n, std::memory_order_relaxed);
  if (!is_success_status(t->status)) {
    // The status decides the outcome; its body is not needed.
    t->stop = HttpStop::kNotSuccess;
    return 0;
  }
  const uint64_t total = (t->sink ? t->sunk : t->body.size()) + n;
  if (total > t->cap) {
    // Only what arrived is known: the object holds at least that much.
    t->stop = HttpStop::kTooLarge;
    t->too_large_size = total;
    return 0;
  }
  if (t->sink) {
    bool taken = false;
    try {
      taken = t->sink(std::string_view(data, n));
    } catch (...) {
    }
    if (!taken) {
      t->stop = HttpStop::kSinkFailed;
      return 0;
    }
    t->sunk += n;
    return n;
  }
  try {
    if (total > t->body.capacity()) {
      // Grow geometrically but never past the cap, so an object at the
      // limit does not leave twice its room behind; past half the cap,
      // straight to it, as a step that stopped just short would be copied
      // once more and hold nearly twice the cap at that moment.
      uint64_t want = std::max<uint64_t>(total, uint64_t{2} * t->body.capacity());
      reserve_exactly(t->body, want > t->cap / 2 ? t->cap : want);
    }
    t->body.append(data, n);
  } catch (const std::bad_alloc&) {
    t->stop = HttpStop::kNoMemory;
    return 0;
  }
  return n;
}

// Called by libcurl about once a second, and more often while data flows:
// ends an attempt that was cancelled, or whose answer has stopped arriving
// or crawls below the low-speed floor.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<HttpTransfer*>(user);
  if (t->cancel && t->cancel->load()) {
    t->stop = HttpStop::kCancelled;
    return 1;
  }
  auto now = t->now();
  if (t->whole_timeout.count() > 0 && now - t->started >= t->whole_timeout) {
    t->stop = HttpStop::kTimedOut;
    return 1;
  }
  // Until the request is on its way the connect time-out governs.
  curl_off_t pretransfer = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
      pretransfer == 0) {
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->stall_timeout) {
    t->stop = HttpStop::kStalled;
    return 1;
  }
  if (t->low_speed_limit > 0 && t->low_speed_window.count() > 0) {
    // With a shared counter the floor judges the whole download: workers
    // that share a slow line each get a part of it, and a line that keeps
    // the download above the floor is slow, not broken.
    auto shared_now = [t] {
      return t->shared_received ? t->shared_received->load(std::memory_order_relaxed) : 0;
    };
    if (!t->window_start) {
      t->window_start = now;
      t->window_bytes = 0;
      t->window_shared_start = shared_now();
    } else if (now - *t->window_start >= t->low_speed_window) {
      // Over the time the window really took, as a callback may come late
      // after a burst of reads.
      const auto window_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *t->window_start).count());
      const uint64_t received =
          t->shared_received ? shared_now() - t->window_shared_start : t->window_bytes;
      // Bytes per second below the floor, without dividing: bytes * 1000 <
      // limit * ms (both sides far from overflow for any sane setting).
      if (received * 1000 < t->low_speed_limit * window_ms) {
        t->stop = HttpStop::kTooSlow;
        return 1;
      }
      t->window_start = now;
      t->window_bytes = 0;
      t->window_shared_start = shared_now();
    }
  }
  return 0;
}

}  // namespace

CURLcode curl_global_setup() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

void HttpTransfer::reset() {
  status = 0;
  headers_done = false;
  content_length.reset();
  retry_after.reset();
  body.clear();
  sunk = 0;
  stop = HttpStop::kNone;
  too_large_size = 0;
  too_large_whole = false;
  started = now();
  last_activity = started;
  window_start.reset();
  window_bytes = 0;
  window_shared_start = 0;
}

std::string stop_text(const HttpTransfer& t) {
  switch (t.stop) {
    case HttpStop::kStalled:
      return "no data arrived for " + duration_text(t.stall_timeout);
    case HttpStop::kTooSlow:
      return "less than " + std::to_string(t.low_speed_limit) + " bytes per second arrived for " +
             duration_text(t.low_speed_window);
    case HttpStop::kTimedOut:
      return "the answer did not arrive whole within " + duration_text(t.whole_timeout);
    case HttpStop::kCancelled:
      return "stopped";
    case HttpStop::kNoMemory:
      return "not enough memory for the answer";
    case HttpStop::kNone:
    case HttpStop::kNotSuccess:
    case HttpStop::kTooLarge:
    case HttpStop::kSinkFailed:
      break;
  }
  return {};
}

CURLcode prepare_get(CURL* easy, const HttpGet& get, HttpTransfer& t, char* errbuf) {
  t.easy = easy;
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, o, v);
  };
  opt(CURLOPT_URL, get.url.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_USERAGENT, get.user_agent.c_str());
  if (get.share) opt(CURLOPT_SHARE, get.share);
  if (get.headers) opt(CURLOPT_HTTPHEADER, get.headers);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, get.https_only_redirects ? "https" : "http,https");
  // Bytes as the server sent them: digests and signatures cover them so.
  opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(get.connect_timeout.count()));
  if (get.total_timeout.count() > 0) {
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(get.total_timeout.count()));
  }
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  return set;
}

std::string transport_failure_text(CURLcode rc, const char* errbuf) {
  if (errbuf && errbuf[0] != '\0') return shown_value(errbuf, kShownMessageBytes);
  // libcurl refuses a header line over its 100 KB limit with this code and
  // no text of its own; its bare "Out of memory" would blame the player's
  // computer for what the server sent.
  if (rc == CURLE_OUT_OF_MEMORY) return "a header of the answer is too large, or memory ran out";
  return curl_easy_strerror(rc);
}

std::string http_status_reason(long code) {
  const char* phrase = reason_phrase(code);
  return std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string http_status_text(long code) { return "HTTP " + http_status_reason(code); }

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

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

}  // namespace quarvelle
