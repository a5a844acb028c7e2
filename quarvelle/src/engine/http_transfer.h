// One HTTP GET over libcurl as the launcher makes it, shared by the build
// store and the launcher's self-updater: the request options (user agent,
// redirects within http and https, no content decoding, proxies from the
// environment, a connect bound), a cap on the body enforced from the
// announced length and again as bytes arrive, a bound on how long the
// answer may stall, a floor under how slowly it may crawl, and a cancel
// flag. The callers decide what a status means and whether to try again.
//
// Ownership: the libcurl handles are owned through the unique_ptr types
// below. An HttpTransfer is owned by the caller and must outlive the
// exchange it was prepared for.
//
// Thread: an HttpTransfer serves one exchange at a time, on the thread that
// performs it (libcurl calls back on that thread). The free functions are
// pure, except curl_global_setup, which may be called from any thread.
#ifndef QUARVELLE_ENGINE_HTTP_TRANSFER_H_
#define QUARVELLE_ENGINE_HTTP_TRANSFER_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvelle {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSharePtr = std::unique_ptr<CURLSH, CurlShareFree>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

// libcurl's process-wide set-up, made once; every call answers its outcome.
CURLcode curl_global_setup();

// Why an exchange was stopped from inside a callback.
enum class HttpStop {
  kNone,
  kNotSuccess,  // the answer's status is outside 200..299: its body is not read
  kTooLarge,    // the body is longer than the cap
  kStalled,     // nothing arrived for the stall bound
  kTooSlow,     // less than the low-speed floor arrived over its window
  kCancelled,   // the cancel flag was set
  kTimedOut,    // the answer did not arrive whole within whole_timeout
  kNoMemory,
  kSinkFailed,  // the caller's sink refused the bytes
};

// The state of one exchange, shared with libcurl's callbacks.
struct HttpTransfer {
  // Set before the exchange.
  // The most body bytes a successful answer may have; a longer one is
  // refused as soon as its announced length or the bytes received show it.
  uint64_t cap = 0;
  // The exchange ends when no byte of the answer arrives for this long
  // (the connect bound governs until the request is on its way).
  std::chrono::milliseconds stall_timeout{60000};
  // The exchange also ends when, over a whole window, fewer than
  // low_speed_limit bytes per second arrive (body and headers), so that a
  // line that trickles a byte now and then cannot hold a request for hours.
  // With shared_received the bytes counted are those of every transfer
  // that shares it (one download's workers, which share the player's
  // line), so a slow line that keeps the download as a whole above the
  // floor is not given up; stall_timeout still bounds each transfer alone.
  // Windows are counted from the moment the request is on its way. A limit
  // of zero turns the floor off.
  uint64_t low_speed_limit = 4096;
  std::chrono::milliseconds low_speed_window{60000};
  // When not zero, the exchange also ends when its answer has not arrived
  // whole this long after the attempt began (connecting included), however
  // steadily it moves.
  std::chrono::milliseconds whole_timeout{0};
  // When set and read true, the exchange ends within about a second
  // (libcurl calls back about once a second even while nothing arrives).
  // Must outlive the exchange.
  const std::atomic<bool>* cancel = nullptr;
  // When set, every byte received (body and headers) is also counted here,
  // a counter that all transfers of one download share. Must outlive the
  // exchange.
  std::atomic<uint64_t>* shared_received = nullptr;
  // The time source of the stall and low-speed bounds. Empty: the steady
  // clock. Tests pass one that runs faster than real time.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Where the body of a successful answer goes. Empty: into `body`,
  // reserved from the announced length (up to 32 MiB) and grown as bytes
  // arrive. A sink that answers false stops the exchange (kSinkFailed).
  std::function<bool(std::string_view bytes)> sink;

  // The answer being received; reset at each status line, so after a
  // redirect it describes the last answer.
  long status = 0;
  bool headers_done = false;
  std::optional<uint64_t> content_length;
  std::optional<std::string> retry_after;  // the first value
  std::string body;
  uint64_t sunk = 0;  // body bytes handed to the sink
  HttpStop stop = HttpStop::kNone;
  // With kTooLarge: the announced length (whole) or the bytes received.
  uint64_t too_large_size = 0;
  bool too_large_whole = false;
  std::chrono::steady_clock::time_point started;  // when the attempt began
  std::chrono::steady_clock::time_point last_activity;
  // The low-speed window under way: when it began (unset until the request
  // is on its way) and the bytes received since.
  std::optional<std::chrono::steady_clock::time_point> window_start;
  uint64_t window_bytes = 0;
  uint64_t window_shared_start = 0;  // *shared_received when it began
  CURL* easy = nullptr;              // set by prepare_get

  // Clears the answer before an attempt.
  void reset();
  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }
};

// Why an attempt ended without an answer, for a stop made inside the
// exchange (kStalled, kTooSlow, kTimedOut, kCancelled, kNoMemory): "no data
// arrived for 60 s", "less than 4096 bytes per second arrived for 60 s", "the
// answer did not arrive whole within 60 s", "stopped", "not enough memory
// for the answer". Empty for the other stops, which the
// callers describe in their own terms.
std::string stop_text(const HttpTransfer& t);

struct HttpGet {
  std::string url;
  std::string user_agent;  // no control characters (see has_control_character)
  std::chrono::milliseconds connect_timeout{60000};
  // A bound on the whole exchange; zero: none.
  std::chrono::milliseconds total_timeout{0};
  // Extra request headers; must outlive the exchange. Null: none.
  curl_slist* headers = nullptr;
  // A share for DNS and TLS sessions; must outlive the exchange. Null: none.
  CURLSH* share = nullptr;
  // Redirects may lead to https:// addresses only; another one ends the
  // exchange with CURLE_UNSUPPORTED_PROTOCOL.
  bool https_only_redirects = false;
};

// Sets up `easy` (fresh or reset) for `get`, with `t`'s callbacks and
// libcurl's error text in `errbuf` (CURL_ERROR_SIZE bytes), which must
// outlive the exchange. Answers the first option libcurl refused.
CURLcode prepare_get(CURL* easy, const HttpGet& get, HttpTransfer& t, char* errbuf);

// Why an exchange failed without an answer: libcurl's own text when it gave
// one, else its code's text. libcurl's text may name what the server sent
// (the host a redirect led to), so it is escaped and cut as an outside
// value is, at kShownMessageBytes: a refused connection or an unknown host
// of a usual name still reads whole. CURLE_OUT_OF_MEMORY without a text
// (libcurl's answer to a header line over 100 KB) says that.
std::string transport_failure_text(CURLcode rc, const char* errbuf);

inline bool is_success_status(long status) { return status >= 200 && status <= 299; }

// "{code} {reason phrase}", or "{code} <unknown status code>" for a code
// without a registered phrase.
std::string http_status_reason(long code);

// "HTTP " followed by http_status_reason.
std::string http_status_text(long code);

// "60 s" for whole seconds, else "1500 ms".
std::string duration_text(std::chrono::milliseconds d);

// The address with a "user:password@" in its authority removed.
std::string without_credentials(std::string_view address);

// Whether `s` holds a byte below 0x20 or 0x7f. Such a header value would
// end the header and let the rest pass as headers of its own.
bool has_control_character(std::string_view s);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_HTTP_TRANSFER_H_
