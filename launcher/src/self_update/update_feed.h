// The launcher update feed: the JSON object the feed address answers, where
// the package of this platform is found in it, which version counts as an
// update, and the variables of the feed address.
//
// The feed (unknown keys ignored; read by the record rules, so the array
// form of its values is accepted too):
//   version    required, semantic-version text
//   notes      release notes text; absent or null: none
//   pub_date   publication time (RFC 3339 text); absent or null: none
//   platforms  platform key -> {url, signature}, both required
//   url, signature  the package when `platforms` is absent
//
// Thread: value types and pure functions.
#ifndef LAUNCHER_SELFUPDATE_UPDATE_FEED_H_
#define LAUNCHER_SELFUPDATE_UPDATE_FEED_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/engine/semver.h"

namespace launcher {

// The platform the launcher stands for: target "darwin", architecture
// "aarch64", installer "app". A package is looked up under
// kPackageKey first, then kPlatformKey.
inline constexpr std::string_view kPlatformKey = "darwin-aarch64";
inline constexpr std::string_view kPackageKey = "darwin-aarch64-app";

// The longest version text a launcher takes, in the feed and in a bundle's
// VERSION alike: an offer the install would refuse is no offer.
inline constexpr size_t kMaxVersionText = 256;

inline constexpr std::string_view kUrlNotSetText =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSetText =
    "the `signature` field was not set on the updater response";

// Where a package is and its signature text.
struct FeedPackage {
  std::string url;
  std::string signature;
};

struct UpdateFeed {
  quarvelle::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, FeedPackage>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads a feed body. Errors (the body is not a feed): "The launcher update
// feed is not valid: " followed by the reader's message ("missing field
// `version` at line 1 column 2") or by "version `{text}`: {why}" for a
// version longer than kMaxVersionText or that is not a semantic version
// (the text cut and escaped); and, when `platforms` is absent,
// kUrlNotSetText or kSignatureNotSetText.
quarvelle::Expected<UpdateFeed, std::string> read_update_feed(std::string_view body);

// The package of this platform: from `platforms` under kPackageKey, else
// kPlatformKey; without `platforms`, the top-level url and signature.
// Error: "the platform `darwin-aarch64` was not found in the response
// `platforms` object".
quarvelle::Expected<FeedPackage, std::string> find_package(const UpdateFeed& feed);

// Whether `offered` is an update over `current`: strictly greater in
// semantic-version order (no downgrades, nothing for an equal version).
bool is_update(const quarvelle::SemVer& offered, const quarvelle::SemVer& current);

// The feed address with its variables replaced, each written plainly
// ("{{target}}") or percent-encoded ("%7B%7Btarget%7D%7D"):
// {{current_version}} -> `current` with control characters, DEL, "+" and
// non-ASCII bytes percent-encoded; {{target}} -> "darwin"; {{arch}} ->
// "aarch64"; {{bundle_type}} -> "app".
std::string expand_feed_address(std::string_view address, const quarvelle::SemVer& current);

// The answer of launcher_update_check for an offer: {"version": "...",
// "notes": "..." or null}, compact.
std::string launcher_update_json(const quarvelle::SemVer& version,
                                 const std::optional<std::string>& notes);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_UPDATE_FEED_H_
