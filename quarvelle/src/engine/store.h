// The build store: where the engine reads every published object (channel
// envelopes, manifests, chunks) by key. A store is the publisher's server
// under an http:// or https:// base address (`HttpStore`) or a local folder
// holding the same tree (`DirStore`). The engine only fetches whole objects;
// it never writes to a store, and nothing is cached between fetches.
//
// Ownership: `open_store` hands the caller a store it owns; the engine
// borrows it for one operation.
//
// Thread: `fetch` and `describe` are const and may be called from many
// threads at once (the download workers share one store). A store keeps no
// state that changes after it was made, except the HTTP client's own caches
// and idle connections, which are guarded inside it. Waits between HTTP
// attempts block only the calling thread. An HTTP store opened with a cancel
// flag ends its fetches early once the flag is set (HttpStoreOptions).
#ifndef QUARVELLE_ENGINE_STORE_H_
#define QUARVELLE_ENGINE_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/progress.h"

namespace quarvelle {

// Largest object a store may hand over (256 MiB); exactly this size is fine.
inline constexpr uint64_t kMaxStoreObject = 268435456;

// What the caller knows of an object before fetching it.
struct FetchLimit {
  // The object's size as recorded in the manifest. A longer object is
  // refused as soon as that shows (announced length, file size or the bytes
  // received), without a retry. A shorter one is returned; the caller
  // compares lengths.
  uint64_t expected_size = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // The object's bytes exactly as the store holds them.
  // Errors: NotFound(key) when the store has no such object; Http(key,
  // reason) when requests failed for good; Untrusted when the object is
  // larger than allowed: "{key} is larger than any store object" when it
  // is announced or found over kMaxStoreObject (HTTP only, with or without
  // a limit), else, with a limit, "{key}: {n} bytes, the manifest says
  // {expected}" where n is the announced length or the file's size, or
  // "{key}: at least {n} bytes, the manifest says {expected}" where n is
  // what arrived before the fetch stopped; Malformed when a folder store's
  // key breaks a path rule; Io for a folder store's read failure.
  Result<std::string> fetch(std::string_view key) const { return fetch_object(key, std::nullopt); }
  Result<std::string> fetch(std::string_view key, FetchLimit limit) const {
    return fetch_object(key, limit);
  }
  // The same as fetch with a limit, into `out`, whose memory is used again
  // when it is large enough: a caller that fetches object after object into
  // one string allocates only while it grows. Same errors; after one, `out`
  // holds nothing of use.
  Status fetch_into(std::string_view key, FetchLimit limit, std::string& out) const {
    return fetch_object_into(key, limit, out);
  }

  // Where the store is, as display text: the base address without
  // credentials, or the folder path.
  virtual std::string describe() const = 0;

 protected:
  virtual Result<std::string> fetch_object(std::string_view key,
                                           std::optional<FetchLimit> limit) const = 0;
  // Stores that can fill a given string in place override this; the default
  // fetches a new one.
  virtual Status fetch_object_into(std::string_view key, std::optional<FetchLimit> limit,
                                   std::string& out) const {
    QV_ASSIGN_OR_RETURN(out, fetch_object(key, limit));
    return {};
  }
};

// A store in a local folder. No retries. Without a limit there is no size
// cap; with one, a file longer than the expected size is refused from its
// size before it is read.
class DirStore final : public Store {
 public:
  // `root` is used as given: no decoding, no check that it exists.
  explicit DirStore(std::string root);

  // The folder path as given.
  std::string describe() const override;

 protected:
  Result<std::string> fetch_object(std::string_view key,
                                   std::optional<FetchLimit> limit) const override;
  Status fetch_object_into(std::string_view key, std::optional<FetchLimit> limit,
                           std::string& out) const override;

 private:
  std::string root_;
};

// Settings of an HTTP store. `open_store` uses the defaults; tests shorten
// the time bounds and replace the sleep.
struct HttpStoreOptions {
  // Bound on setting up one connection (name lookup, TCP, TLS).
  std::chrono::milliseconds connect_timeout{60000};
  // A request fails when no byte of the answer arrives for this long.
  std::chrono::milliseconds stall_timeout{60000};
  // A request also fails when, over a whole window, less than this many
  // bytes per second arrive for all fetches of the store together (zero:
  // no floor): the download's workers share the player's line, so each may
  // get less while the line as a whole keeps moving. An object of known
  // size has no bound on its whole exchange: a slow line that keeps moving
  // above the floor may take as long as it needs for a large one.
  uint64_t low_speed_limit = 4096;
  std::chrono::milliseconds low_speed_window{60000};
  // A fetch without a FetchLimit (an object whose size nothing has said:
  // a channel pointer, which is small) also fails when its answer has not
  // arrived whole this long after the attempt began, so that a store that
  // keeps such an answer just above the floor cannot hold a check for
  // hours. An object of known size is bounded by its size instead.
  std::chrono::milliseconds unknown_size_timeout{60000};
  // The time source of the three bounds above; empty: the steady clock.
  // Called from the fetching threads, so possibly from several at once.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Attempts per fetch (0 counts as 1).
  uint32_t attempts = 6;
  // Waits between attempts, in whole seconds, once per wait. Called from the
  // fetching thread, so possibly from several threads at once. Empty: a
  // real sleep, in pieces of at most kStoreCancelPoll, that ends early when
  // `cancel` is set.
  std::function<void(std::chrono::seconds)> sleep;
  // The caller's cancel flag (a job's Pause or Stop); must outlive the
  // store. When it is set, a request under way ends within about a second,
  // a wait between attempts within kStoreCancelPoll, no further attempt is
  // made, and the fetch fails with Cancelled. Null: fetches run to their
  // end.
  const CancelFlag* cancel = nullptr;
};

// How often a wait between attempts looks at the cancel flag.
inline constexpr std::chrono::milliseconds kStoreCancelPoll{100};

// A store on the publisher's server. One client per store: every fetch
// shares its DNS cache and TLS sessions, and idle connections are kept for
// reuse. Redirects are followed (at most 10, http and https only), proxies
// come from the environment, and bodies are never content-decoded (no
// Accept-Encoding is sent), so a body arrives byte for byte as sent.
//
// A fetch requests base + "/" + key with up to `attempts` attempts. The wait
// before each attempt but the first starts at 1 s and doubles up to 30 s; a
// Retry-After of plain seconds on a failed answer sets it (at most 120 s).
// 403 and 404 end at once (Http with a fixed reason, NotFound), so does a too
// large body; other statuses, transport errors, stalls and answers below the
// low-speed floor are retried, and
// after the last attempt the fetch fails with Http(key, last failure). With
// a cancel flag, a set flag ends the fetch with Cancelled instead, at once
// or at the end of the request or wait under way (see HttpStoreOptions).
class HttpStore final : public Store {
 public:
  // Builds the client. Fails with Http(address without credentials, reason)
  // when the user agent holds a control character or the client cannot be
  // made. Credentials in the address (user:password@host) are used for the
  // requests but never shown.
  static Result<std::unique_ptr<HttpStore>> open(std::string_view address,
                                                 std::string_view user_agent,
                                                 HttpStoreOptions options);
  ~HttpStore() override;

  // The base address (trailing "/" removed) without credentials.
  std::string describe() const override;

  // The bytes all fetches of this store have received so far (headers and
  // bodies, every attempt): what its low-speed floor judges.
  uint64_t received_bytes() const;

 protected:
  Result<std::string> fetch_object(std::string_view key,
                                   std::optional<FetchLimit> limit) const override;
  Status fetch_object_into(std::string_view key, std::optional<FetchLimit> limit,
                           std::string& out) const override;

 private:
  struct Client;
  HttpStore(std::string base, std::string user_agent, HttpStoreOptions options,
            std::unique_ptr<Client> client);

  std::string base_;  // with credentials; used for requests only
  std::string shown_base_;
  std::string user_agent_;
  HttpStoreOptions options_;
  std::unique_ptr<Client> client_;
};

// Opens the store at `address`: an address that begins with "https://" or
// "http://" (lower case, byte for byte) is an HttpStore with default
// options; anything else is a DirStore, after dropping a leading "file://"
// (byte for byte; the rest is used unchanged).
Result<std::unique_ptr<Store>> open_store(std::string_view address, std::string_view user_agent);
Result<std::unique_ptr<Store>> open_store(std::string_view address, std::string_view user_agent,
                                          HttpStoreOptions options);

// A Retry-After value as a delay in seconds: digits only, after at most one
// leading "+", fitting 64 bits. Anything else (an HTTP date, a sign alone,
// spaces, "-") gives nothing.
std::optional<uint64_t> parse_retry_after(std::string_view value);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_STORE_H_
