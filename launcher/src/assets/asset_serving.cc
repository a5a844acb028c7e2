/*
 * Turns a request URL into a response from the embedded asset table. serve_asset drives the path:
 * it derives a key from the URL, unpacks that entry, picks the content type by extension and, for
 * .html keys, builds the policy header from the configured policy and the table's hashes. A URL
 * refused at the key step and a failed lookup end in the same 404. The splitting helpers return
 * views into their input, so that text must outlive the result.
 */
#include "launcher/src/assets/asset_serving.h"

#include <utility>

namespace launcher {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" has i = 0 and size 2, so 2 >= 2 refuses it, while "%41" has
    // size 3 and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // The loop's own ++i steps past the third character. A decoded byte is not scanned again, so
    // "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The end of the text counts as a separator, so the last part is pushed too and empty input
    // gives one empty part.
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    // Trailing blanks leave i equal to start, and that empty run is not a word.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> asset_key_for_url(std::string_view url, std::string_view origin) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  if (url.substr(0, origin.size()) != origin) return std::nullopt;
  std::string_view path = url.substr(origin.size());
  // "brackenhue://localhost.evil/" must not pass as the origin.
  if (!path.empty() && path[0] != '/') return std::nullopt;
  // This runs before decoding, so only a literal slash is stripped: "/a/" gives "/a", but "/a%2F"
  // gives "/a/".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::optional<std::string> decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  if (decoded->empty()) return std::string("/index.html");
  if ((*decoded)[0] == '/') decoded->erase(0, 1);
  return "/" + *decoded;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".css", "text/css"},      {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".png", "image/png"},     {".woff2", "font/woff2"},
      {".txt", "text/plain"},      {".svg", "image/svg+xml"}, {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view policy,
                                    const std::vector<CspHashSource>& hashes) {
  std::string out;
  for (std::string_view directive : split(policy, ';')) {
    std::vector<std::string_view> parts = words(directive);
    // A doubled or trailing ";" yields a part without words, which is dropped here.
    if (parts.empty()) continue;
    std::optional<CspHashKind> kind;
    if (parts[0] == "script-src") kind = CspHashKind::kScript;
    if (parts[0] == "style-src") kind = CspHashKind::kStyle;
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out += ' ';
      out += parts[i];
    }
    if (!kind) continue;
    for (const CspHashSource& h : hashes) {
      if (h.kind != *kind) continue;
      out += ' ';
      out += h.source;
    }
  }
  return out;
}

AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view policy,
                          std::string_view origin, std::string_view url) {
  AssetResponse r;
  std::optional<std::string> key = asset_key_for_url(url, origin);
  std::optional<std::string> body;
  if (key) body = table.get(*key);
  // Tests for a missing value, not an empty one: an entry that unpacks to zero bytes still answers
  // 200.
  if (!body) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "not found";
    return r;
  }
  r.status = 200;
  r.content_type = std::string(content_type_for(*key));
  r.body = std::move(*body);
  if (ends_with(*key, ".html")) {
    // Looked up by key rather than by URL, so a request for the bare origin gets the hashes of
    // "/index.html".
    r.content_security_policy = content_security_policy(policy, table.csp_hashes(*key));
  }
  return r;
}

}  // namespace launcher
