/*
 * Turns the body of an update feed into an UpdateFeed and answers questions about it. The record
 * reader fills a RawFeed from the JSON by the two field tables, read_update_feed checks its
 * version and top-level package, and find_package then picks one url and signature. Before a
 * request, expand_feed_address fills in the address. No function keeps state, and failures come
 * back as text.
 */
#include "launcher/src/self_update/update_feed.h"

#include <array>
#include <utility>

#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/format/record.h"

namespace launcher {
namespace {

// The feed as written; the version is checked afterwards.
struct RawFeed {
  // The one member that is not optional, so the reader itself reports a feed without it.
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // An empty object still counts as present: find_package then reports the platform as not found
  // and does not fall back to the top-level url.
  std::optional<std::map<std::string, FeedPackage>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace
}  // namespace launcher

namespace quarvelle {

// Both members are plain strings, so an entry lacking either one fails the whole feed, even an
// entry for another platform.
template <>
struct JsonRecord<launcher::FeedPackage> {
  static constexpr std::string_view kName = "PlatformEntry";
  static constexpr auto kFields =
      std::make_tuple(json_field("url", &launcher::FeedPackage::url),
                      json_field("signature", &launcher::FeedPackage::signature));
};

template <>
struct JsonRecord<launcher::RawFeed> {
  static constexpr std::string_view kName = "RemoteRelease";
  static constexpr auto kFields =
      std::make_tuple(json_field("version", &launcher::RawFeed::version),
                      json_field("notes", &launcher::RawFeed::notes),
                      json_field("pub_date", &launcher::RawFeed::pub_date),
                      json_field("platforms", &launcher::RawFeed::platforms),
                      json_field("url", &launcher::RawFeed::url),
                      json_field("signature", &launcher::RawFeed::signature));
};

}  // namespace quarvelle

namespace launcher {
namespace {

using quarvelle::unexpected;

constexpr std::string_view kInvalidFeedText = "The launcher update feed is not valid: ";

// Replaces every `from` in `text` with `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains `from` is not replaced
  // again. `from` must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string percent_encoded_version(const quarvelle::SemVer& version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : version.to_string()) {
    // char may be signed; without the cast a byte from 0x80 up would give a negative table index.
    auto u = static_cast<unsigned char>(c);
    // "+" is 0x2B, so 2.0.0+x becomes 2.0.0%2Bx; left plain in a query, many servers would read it
    // as a space.
    if (u < 0x20 || u >= 0x7f || c == '+') {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

quarvelle::Expected<UpdateFeed, std::string> read_update_feed(std::string_view body) {
  auto raw = quarvelle::read_record<RawFeed>(body);
  if (!raw.ok()) return unexpected(std::string(kInvalidFeedText) + raw.error().message);
  // Reads raw->version by reference, so it must run before anything moves that text away.
  auto bad_version = [&](const std::string& why) {
    return unexpected(std::string(kInvalidFeedText) + "version `" +
                      quarvelle::shown_escaped(raw->version) + "`: " + why);
  };
  // Checked before parsing, so an overlong text is not parsed at all; exactly kMaxVersionText
  // bytes still pass.
  if (raw->version.size() > kMaxVersionText) {
    return bad_version("longer than " + std::to_string(kMaxVersionText) + " bytes");
  }
  auto version = quarvelle::SemVer::parse(raw->version);
  if (!version.ok()) return bad_version(version.error());
  // With `platforms` present the top-level pair is not checked. When both fields are missing, the
  // url is the one reported.
  if (!raw->platforms) {
    if (!raw->url) return unexpected(std::string(kUrlNotSetText));
    if (!raw->signature) return unexpected(std::string(kSignatureNotSetText));
  }
  UpdateFeed feed;
  feed.version = std::move(version).value();
  feed.notes = std::move(raw->notes);
  feed.pub_date = std::move(raw->pub_date);
  feed.platforms = std::move(raw->platforms);
  feed.url = std::move(raw->url);
  feed.signature = std::move(raw->signature);
  return feed;
}

quarvelle::Expected<FeedPackage, std::string> find_package(const UpdateFeed& feed) {
  // Checked again because UpdateFeed is a plain struct that can be filled without
  // read_update_feed.
  if (!feed.platforms) {
    if (!feed.url) return unexpected(std::string(kUrlNotSetText));
    if (!feed.signature) return unexpected(std::string(kSignatureNotSetText));
    return FeedPackage{*feed.url, *feed.signature};
  }
  // The more specific key wins whatever the order in the feed; the error below names only
  // kPlatformKey though both were tried.
  for (std::string_view key : {kPackageKey, kPlatformKey}) {
    auto it = feed.platforms->find(std::string(key));
    if (it != feed.platforms->end()) return it->second;
  }
  return unexpected("the platform `" + std::string(kPlatformKey) +
                    "` was not found in the response `platforms` object");
}

bool is_update(const quarvelle::SemVer& offered, const quarvelle::SemVer& current) {
  // compare also ranks build metadata, so 0.2.1+1 is an update over 0.2.1.
  return quarvelle::compare(offered, current) > 0;
}

std::string expand_feed_address(std::string_view address, const quarvelle::SemVer& current) {
  const std::array<std::pair<std::string_view, std::string>, 4> variables = {{
      {"current_version", percent_encoded_version(current)},
      {"target", "darwin"},
      {"arch", "aarch64"},
      {"bundle_type", "app"},
  }};
  std::string out(address);
  // Only these exact spellings match: an unknown name, single braces or lower-case %7b stay as
  // they are.
  for (const auto& [name, value] : variables) {
    replace_all(out, "{{" + std::string(name) + "}}", value);
    replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return out;
}

std::string launcher_update_json(const quarvelle::SemVer& version,
                                 const std::optional<std::string>& notes) {
  quarvelle::JsonWriter w(quarvelle::JsonStyle::kCompact);
  w.begin_object();
  w.key("version");
  w.string_value(version.to_string());
  w.key("notes");
  // The key is written in either case, so absent notes (null) stay distinct from empty ones.
  if (notes) {
    w.string_value(*notes);
  } else {
    w.null_value();
  }
  w.end_object();
  return w.take();
}

}  // namespace launcher
