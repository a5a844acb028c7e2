/*
 * Finds, fetches and installs a newer launcher. `check` asks the feed addresses in turn and makes
 * an offer from the first feed it can read; `install` takes an offer, downloads its package into
 * sealed memory, verifies it, unpacks it and exchanges it with the running bundle. That order must
 * hold: nothing is unpacked before the signature is verified, and nothing is exchanged before the
 * version inside the package matches the offer. Both requests go through http_get. The object
 * keeps no state between calls, so `install` tests again that the offer is newer.
 */
#include "launcher/src/self_update/self_updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "launcher/src/self_update/work_folder.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/http_transfer.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::unexpected;

// What one GET came to.
struct GetOutcome {
  // An answer that outgrew the cap also counts as answered, but its status stays 0, so callers
  // test `too_large` before `status`.
  bool answered = false;  // a status came back
  long status = 0;
  std::string body;  // a 2xx body, unless it went to a sink
  bool too_large = false;
  std::string failure;  // why there is no answer
};

// Both callers fill this by position, so a field that is moved or inserted changes what they pass.
struct GetRequest {
  std::string url;
  const char* accept = nullptr;  // the whole Accept header line
  uint64_t cap = 0;
  std::chrono::milliseconds total_timeout{0};  // zero: none
  std::function<bool(std::string_view)> sink;  // none: into the body
  const std::atomic<bool>* cancel = nullptr;
};

// The scheme of `url` in lower case, or none when it is no address.
std::optional<std::string> scheme_of(const std::string& url) {
  // With no flags set, libcurl guesses no scheme: "host/feed.json" is refused rather than read as
  // http. A failed allocation gives none as well.
  quarvelle::CurlUrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  // Copied first, because the text belongs to libcurl and must go back through curl_free.
  std::string s = scheme;
  curl_free(scheme);
  return s;
}

// Reports every outcome in the returned struct: either `answered` is set, or `failure` says why
// not. The transfer's own stop reason is looked at before libcurl's code, because it tells more
// exactly why a transfer was cut short.
GetOutcome http_get(const GetRequest& request, const std::string& user_agent,
                    const SelfUpdaterOptions& options) {
  GetOutcome out;
  CURLcode init = quarvelle::curl_global_setup();
  if (init != CURLE_OK) {
    out.failure = curl_easy_strerror(init);
    return out;
  }
  // The transfer state, the error buffer and the header list are declared before `easy`, so they
  // are destroyed after the handle that may still point to them.
  quarvelle::HttpTransfer t;
  t.cap = request.cap;
  t.stall_timeout = options.stall_timeout;
  t.clock = options.clock;
  t.cancel = request.cancel;
  t.sink = request.sink;
  char errbuf[CURL_ERROR_SIZE];
  quarvelle::CurlSlistPtr headers(curl_slist_append(nullptr, request.accept));
  quarvelle::CurlEasyPtr easy(curl_easy_init());
  if (!headers || !easy) {
    out.failure = "the HTTP request could not be created";
    return out;
  }
  quarvelle::HttpGet get;
  get.url = request.url;
  get.user_agent = user_agent;
  get.connect_timeout = options.connect_timeout;
  get.total_timeout = request.total_timeout;
  get.headers = headers.get();
  // What was asked for over TLS is not taken from a plain connection.
  get.https_only_redirects = scheme_of(request.url) == "https";
  CURLcode rc = quarvelle::prepare_get(easy.get(), get, t, errbuf);
  if (rc == CURLE_OK && !options.ca_file.empty()) {
    rc = curl_easy_setopt(easy.get(), CURLOPT_CAINFO, options.ca_file.c_str());
  }
  if (rc != CURLE_OK) {
    out.failure = curl_easy_strerror(rc);
    return out;
  }
  t.reset();
  // The array starts uninitialised and is read below when the transfer fails, so it must hold an
  // empty string if libcurl writes no detail.
  errbuf[0] = '\0';
  rc = curl_easy_perform(easy.get());
  switch (t.stop) {
    // The server did answer, so this is no failure to reach it; the caller words the limit itself.
    case quarvelle::HttpStop::kTooLarge:
      out.answered = true;
      out.too_large = true;
      return out;
    case quarvelle::HttpStop::kStalled:
    case quarvelle::HttpStop::kTooSlow:
    case quarvelle::HttpStop::kTimedOut:
    case quarvelle::HttpStop::kCancelled:
    case quarvelle::HttpStop::kNoMemory:
      out.failure = quarvelle::stop_text(t);
      return out;
    case quarvelle::HttpStop::kSinkFailed:
      out.failure = "the answer could not be saved";
      return out;
    // An unsuccessful status is still an answer. It goes on to the end, where the status is read
    // for the caller to judge.
    case quarvelle::HttpStop::kNone:
    case quarvelle::HttpStop::kNotSuccess:
      break;
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && get.https_only_redirects) {
    // The address libcurl was led to and refused.
    char* next = nullptr;
    // The handle owns this text, so it is not freed here. When it is missing or still equals the
    // address asked for, the message says "another address" rather than blaming the original one.
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &next);
    out.failure =
        "the server redirected it to " +
        (next && request.url != next ? quarvelle::shown_value(quarvelle::without_credentials(next))
                                     : std::string("another address")) +
        ", which is not an https:// address";
    return out;
  }
  // After kNotSuccess an error code from libcurl is no transport failure, so the status is still
  // reported.
  if (rc != CURLE_OK && t.stop != quarvelle::HttpStop::kNotSuccess) {
    out.failure = quarvelle::transport_failure_text(rc, errbuf);
    return out;
  }
  out.answered = true;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  return out;
}

// Whether `url` parses as an http:// or https:// address.
bool is_web_address(const std::string& url) {
  // A missing scheme compares unequal to both, so text that does not parse is refused along with
  // other schemes.
  std::optional<std::string> scheme = scheme_of(url);
  return scheme == "http" || scheme == "https";
}

std::string size_text(uint64_t bytes) {
  // Whole mebibytes only, never rounded: 16777216 gives "16 MiB", 1048577 gives "1048577 bytes".
  if (bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A read-only view of a whole open file, mapped.
class MappedFile {
 public:
  // The size is taken once, so the file must not shrink while it is mapped, or reading past its
  // new end would kill the process. `install` maps a file sealed against that. The mapping does
  // not need the descriptor to stay open.
  static quarvelle::Expected<MappedFile, std::string> map(const quarvelle::UniqueFd& fd) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return unexpected(quarvelle::os_error_text(errno));
    MappedFile m;
    m.size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero; an empty file therefore has no mapping, and bytes() gives an
    // empty view.
    if (m.size_ == 0) return m;
    void* p = mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return unexpected(quarvelle::os_error_text(errno));
    m.data_ = p;
    return m;
  }
  // The source is left empty, so just one object unmaps the range. Copying is deleted for the same
  // reason.
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) munmap(data_, size_);
  }
  // The view is valid only while this object lives.
  std::string_view bytes() const {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

std::string self_updater_user_agent(std::string_view launcher_version) {
  return "brackenhue-launcher-updater/" + std::string(launcher_version);
}

// Puts the address in as given, so the caller must already have removed any credentials; `check`
// does.
std::string feed_too_large_text(std::string_view shown_address, uint64_t max_bytes) {
  return "The launcher update feed at " + std::string(shown_address) + " is larger than " +
         size_text(max_bytes);
}

std::string package_too_large_text(uint64_t max_bytes) {
  return "The launcher update package is larger than " + size_text(max_bytes);
}

// None means that the address can be used; a value is the complete error text.
std::optional<std::string> package_address_fault(const std::string& url) {
  if (is_web_address(url)) return std::nullopt;
  return "The launcher update package address " +
         quarvelle::shown_value(quarvelle::without_credentials(url)) + " is not a web address";
}

// Unpacks into `dest`, then asks whether the result is a bundle, and only then which version it
// holds. On failure `dest` is left as it stands; clearing it away is up to the caller.
UpdaterResult unpack_offered_package(std::string_view package, const OfferedUpdate& update,
                                     const fs::path& dest, const UnpackLimits& limits,
                                     const std::atomic<bool>* cancel) {
  UpdaterResult unpacked = unpack_bundle(package, dest, limits, cancel);
  if (!unpacked.ok()) return unpacked;
  UpdaterResult complete = check_bundle(dest);
  if (!complete.ok()) {
    // check_bundle's own reason is replaced, so that the text speaks of the package and not of a
    // folder.
    return unexpected("The launcher update package does not hold a launcher bundle: " +
                      std::string(kLauncherExecutableName) + " and " +
                      std::string(kBundleVersionFile) + " must be in its top folder");
  }
  // Named by the package's address: the install's work folder is gone by
  // the time the text is shown.
  auto version = read_bundle_version(dest);
  if (!version.ok()) {
    return unexpected("The launcher update was refused: " + std::string(kBundleVersionFile) +
                      " in the package " +
                      quarvelle::shown_value(quarvelle::without_credentials(update.package.url)) +
                      " does not hold a launcher version: " + version.error());
  }
  // The package's signature does not cover the version the feed names. If a feed offers 2.0.0 but
  // points to a properly signed 1.4.0 package, this comparison is what refuses it.
  if (*version != update.version) {
    return unexpected("The launcher update was refused: its package holds version " +
                      quarvelle::shown_value(version->to_string()) + ", not the offered " +
                      quarvelle::shown_value(update.version.to_string()));
  }
  return {};
}

// Checks nothing itself; `build` parses and tests the parts before it calls this.
SelfUpdater::SelfUpdater(std::vector<std::string> endpoints, MinisignPublicKey key,
                         quarvelle::SemVer current, std::string user_agent,
                         SelfUpdaterOptions options)
    : endpoints_(std::move(endpoints)),
      key_(std::move(key)),
      current_(std::move(current)),
      user_agent_(std::move(user_agent)),
      options_(std::move(options)) {}

quarvelle::Expected<SelfUpdater, std::string> SelfUpdater::build(std::vector<std::string> endpoints,
                                                                 std::string_view pubkey,
                                                                 std::string_view current_version,
                                                                 std::string user_agent,
                                                                 SelfUpdaterOptions options) {
  // Tested before the endpoints, so a launcher without a key reports that updates are off even
  // when no feed is configured either.
  if (pubkey.empty()) return unexpected(std::string(kUpdatesOffText));
  if (endpoints.empty()) return unexpected(std::string("no launcher update feed is configured"));
  auto key = read_minisign_public_key(pubkey);
  if (!key.ok()) return unexpected(std::move(key).error());
  auto current = quarvelle::SemVer::parse(current_version);
  if (!current.ok()) {
    return unexpected("the launcher's version " + std::string(current_version) +
                      " is not a semantic version: " + current.error());
  }
  // The user agent is sent as a header line, where a line break would begin another header.
  if (quarvelle::has_control_character(user_agent)) {
    return unexpected(std::string("the self-updater's user agent holds control characters"));
  }
  return SelfUpdater(std::move(endpoints), std::move(key).value(), std::move(current).value(),
                     std::move(user_agent), std::move(options));
}

// Three results are kept apart: an offer, an empty optional when there is nothing newer, and an
// error when no feed could be used or the chosen one has no usable package.
quarvelle::Expected<std::optional<OfferedUpdate>, std::string> SelfUpdater::check(
    const std::atomic<bool>* cancel) const {
  // Each failure replaces the one before, so only the latest reason is returned when no endpoint
  // gives a feed.
  std::optional<std::string> last_failure;
  std::optional<UpdateFeed> feed;
  for (const std::string& endpoint : endpoints_) {
    const std::string url = expand_feed_address(endpoint, current_);
    // Messages use this form; the request below uses the full `url`, credentials included.
    const std::string shown = quarvelle::shown_value(quarvelle::without_credentials(url));
    if (!is_web_address(url)) {
      last_failure = "The launcher update feed address " + shown + " is not a web address";
      continue;
    }
    GetOutcome got = http_get({url, "Accept: application/json", options_.max_feed_bytes,
                               options_.feed_timeout, nullptr, cancel},
                              user_agent_, options_);
    if (!got.answered) {
      last_failure = "Could not reach the launcher update feed at " + shown + ": " + got.failure;
      continue;
    }
    // Must come before the status tests, as the status is 0 in this case and would be passed over
    // as unsuccessful.
    if (got.too_large) {
      last_failure = feed_too_large_text(shown, options_.max_feed_bytes);
      continue;
    }
    // Ends the whole check: later endpoints are not asked, and an earlier one's failure is not
    // reported.
    if (got.status == 204) return std::optional<OfferedUpdate>();
    // Passed over without a reason being noted. If every endpoint answers 404 the general text is
    // returned; if one was unreachable and the next answers 404, the unreachable one is reported.
    if (!quarvelle::is_success_status(got.status)) continue;
    auto read = read_update_feed(got.body);
    if (!read.ok()) {
      last_failure = std::move(read).error();
      continue;
    }
    // The first readable feed decides; later endpoints are not searched for a higher version.
    feed = std::move(read).value();
    break;
  }
  if (!feed) return unexpected(last_failure.value_or(std::string(kNoValidReleaseText)));
  // Done before the versions are compared, so a feed without a usable package is an error even
  // when its version is not newer.
  auto package = find_package(*feed);
  if (!package.ok()) return unexpected(std::move(package).error());
  if (!is_update(feed->version, current_)) return std::optional<OfferedUpdate>();
  return std::optional<OfferedUpdate>(
      OfferedUpdate{std::move(feed->version), std::move(feed->notes), std::move(package).value()});
}

// The package is kept in an anonymous memory file, not on disk, and is still unverified when it is
// returned.
quarvelle::Expected<quarvelle::UniqueFd, std::string> SelfUpdater::download(
    const FeedPackage& package, const std::atomic<bool>* cancel) const {
  // Without MFD_ALLOW_SEALING the kernel would refuse the seals added after the download.
  int raw = memfd_create("brackenhue-launcher-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) {
    return unexpected("Could not save the launcher update: " + quarvelle::os_error_text(errno));
  }
  quarvelle::UniqueFd fd(raw);
  // Filled by the sink and tested first after the transfer, because http_get itself only knows
  // that the answer could not be saved, not why.
  std::string write_failure;
  auto sink = [&](std::string_view bytes) {
    auto written = quarvelle::write_all(fd, bytes);
    if (!written.ok()) write_failure = written.error().text();
    return written.ok();
  };
  // The zero sets no limit on the whole download, so a large package may take its time; the stall
  // timeout still applies.
  GetOutcome got =
      http_get({package.url, "Accept: application/octet-stream", options_.max_package_bytes,
                std::chrono::milliseconds(0), sink, cancel},
               user_agent_, options_);
  if (!write_failure.empty())
    return unexpected("Could not save the launcher update: " + write_failure);
  if (!got.answered) return unexpected("Could not download the launcher update: " + got.failure);
  if (got.too_large) return unexpected(package_too_large_text(options_.max_package_bytes));
  if (!quarvelle::is_success_status(got.status)) {
    return unexpected("Download request failed with status: " +
                      quarvelle::http_status_reason(got.status));
  }
  // Sealed against writes, growth and shrinking: from here on nobody can
  // change its bytes, whoever opens it.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return unexpected("Could not save the launcher update: " + quarvelle::os_error_text(errno));
  }
  // Ownership moves to the caller, and the memory is freed once the last descriptor and mapping
  // are gone.
  return fd;
}

// Everything that can be refused without the network is refused first, and the running bundle is
// left alone until the exchange near the end. The result is the path of the new executable, ready
// to be started.
quarvelle::Expected<fs::path, std::string> SelfUpdater::install(
    const OfferedUpdate& update, const fs::path& bundle_in, const std::atomic<bool>* cancel) const {
  std::error_code ec;
  // Resolves symbolic links, so that the exchange acts on the real folder and not on a link to it.
  const fs::path bundle = fs::canonical(bundle_in, ec);
  if (ec) {
    return unexpected("The launcher cannot find its own folder " + bundle_in.string() + ": " +
                      quarvelle::os_error_text(ec.value()));
  }
  UpdaterResult running = check_bundle(bundle);
  if (!running.ok()) return unexpected(std::move(running).error());
  // The offer comes from the caller and may be old or made elsewhere, so a version that is not
  // newer is refused here too.
  if (!is_update(update.version, current_)) {
    return unexpected("The launcher update was refused: its version " +
                      quarvelle::shown_value(update.version.to_string()) +
                      " is not newer than this launcher's " + current_.to_string());
  }
  // A broken signature text or address fails before anything is downloaded.
  auto signature = read_minisign_signature(update.package.signature);
  if (!signature.ok()) return unexpected(std::move(signature).error());
  if (auto fault = package_address_fault(update.package.url)) return unexpected(std::move(*fault));

  // A null `cancel` means that nobody can stop the install.
  auto stopped = [cancel] { return cancel && cancel->load(); };
  const std::string stopped_text(kInstallStoppedText);
  if (stopped()) return unexpected(stopped_text);
  // Runs before this install makes its own work folder, so the new one cannot be among those it
  // clears.
  remove_stale_work_folders(bundle, options_.work_notes, cancel);
  auto work = WorkFolder::make(bundle, options_.work_notes);
  if (!work.ok()) return unexpected(std::move(work).error());
  // Once stopped, the stop is the reason, whatever step it cut short.
  auto fail = [&](std::string why) -> quarvelle::Expected<fs::path, std::string> {
    return unexpected(stopped() ? stopped_text : std::move(why));
  };

  // `downloaded` and `mapped` live until the function returns, so the bytes stay in place through
  // verifying and unpacking.
  auto downloaded = download(update.package, cancel);
  if (!downloaded.ok()) return fail(std::move(downloaded).error());
  // Sealed: what is unpacked below is what the signature is checked over.
  auto mapped = MappedFile::map(*downloaded);
  if (!mapped.ok()) {
    return fail("Could not read the downloaded launcher update: " + mapped.error());
  }
  // Nothing has looked inside the package yet; unpacking begins only after this has succeeded.
  UpdaterResult verified = verify_minisign(key_, *signature, mapped->bytes());
  if (!verified.ok()) return fail(std::move(verified).error());
  // The callback only borrows the descriptor, which `downloaded` still owns and closes.
  if (options_.on_verified) options_.on_verified(downloaded->get());
  if (stopped()) return unexpected(stopped_text);

  const fs::path fresh = work->path() / "bundle";
  // mkdir fails if the name already exists, so unpacking starts in a folder made just now.
  if (::mkdir(fresh.c_str(), 0755) != 0) {
    return fail("Could not unpack the launcher update: " + quarvelle::os_error_text(errno));
  }
  // Reads the same mapping that was verified, not a second copy that could differ.
  UpdaterResult unpacked =
      unpack_offered_package(mapped->bytes(), update, fresh, options_.unpack, cancel);
  if (!unpacked.ok()) return fail(std::move(unpacked).error());
  // The last point at which a stop is heeded; once the exchange begins, it runs to its end.
  if (stopped()) return unexpected(stopped_text);
  // Holds on to the unpacked folder itself, whatever its name comes to mean later. The failure
  // branch below compares this handle with what is then found under that name.
  quarvelle::UniqueFd fresh_fd(
      ::open(fresh.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UpdaterResult swapped = swap_bundle(bundle, fresh, options_.exchange);
  if (!swapped.ok()) {
    // Renamed again before the exchange was undone, the work folder holds
    // what another program put at the bundle's name: not the launcher's to
    // remove.
    auto ours = quarvelle::names_same_file(fresh_fd, quarvelle::UniqueFd(), fresh, false);
    // If the comparison itself fails, the folder is kept too: leaving something behind is better
    // than deleting what may belong to another program.
    if (!ours.ok() || !*ours) work->keep();
    // Returned without `fail`, so a stop requested meanwhile does not hide why the exchange
    // failed.
    return unexpected(std::move(swapped).error());
  }
  // The bundle's path has not changed, but after the exchange it leads to the new launcher.
  return bundle / kLauncherExecutableName;
}

}  // namespace launcher
