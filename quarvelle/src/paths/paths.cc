/*
 * Decides whether a manifest's file tree may be written under an install folder, and joins its
 * relative paths to a root. check_relative_path holds the rules for a single path; safe_join and
 * the tree check both go through it, so the two cannot disagree. validate_manifest runs the checks
 * in a fixed order and returns the first problem as a malformed error. Paths are compared without
 * regard to ASCII case when looking for collisions, but exactly when looking for the launch
 * target.
 */
#include "quarvelle/src/paths/paths.h"

#include <string>
#include <unordered_map>

#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/keys/digest.h"

namespace quarvelle {
namespace {

constexpr std::string_view kStateFolder = ".brackenhue";
// The forward slash is missing because it separates segments. The backslash and colon are here
// because Windows reads them as a separator and a drive or stream mark.
constexpr std::string_view kForbidden = "\\:*?\"<>|";

// Changes A to Z only and ignores the locale, so the same manifest gets the same answer on every
// machine.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// " \ : * ? ..." : each forbidden character after one space.
std::string forbidden_rule_text() {
  std::string text = "contains one of";
  for (char c : kForbidden) {
    text.push_back(' ');
    text.push_back(c);
  }
  return text;
}

std::optional<std::string> check_segment(std::string_view seg) {
  // Must come first: back() on an empty view is undefined.
  if (seg.empty() || seg == "." || seg == "..") return std::string("empty, . or .. segment");
  if (seg.back() == '.' || seg.back() == ' ') {
    return "segment " + shown_quoted(seg) + " ends in a space or dot";
  }
  // Windows reserves a device name whatever its extension, so only the part before the first dot
  // counts: "NUL.tar.gz" is tested as "nul". With no dot, find gives npos and the whole segment is
  // taken.
  const std::string stem = ascii_lower(seg.substr(0, seg.find('.')));
  if (is_reserved_device_name(stem)) {
    return "segment " + shown_quoted(seg) + " is a Windows reserved name";
  }
  return std::nullopt;
}

// Sizes must be at least 1, and the stored form may equal the chunk's size but not exceed it.
bool chunk_sound(const Chunk& chunk) {
  return is_lower_hex_digest(chunk.id) && chunk.size >= 1 && chunk.size <= kMaxChunkSize &&
         chunk.stored_size >= 1 && chunk.stored_size <= chunk.size;
}

// The first problem of the file tree: a broken rule or a repeated path in
// manifest order, else a file that is also another file's folder.
std::optional<std::string> tree_problem(const std::vector<FileEntry>& files) {
  // Lower-cased path -> the first file with it.
  std::unordered_map<std::string, const FileEntry*> seen;
  seen.reserve(files.size());
  // Keeps manifest order for the second pass; walking the hash map instead could report a
  // different file first from one library to another.
  std::vector<std::pair<std::string, const FileEntry*>> recorded;
  recorded.reserve(files.size());
  for (const FileEntry& f : files) {
    if (auto rule = check_relative_path(f.path)) return shown_value(f.path) + ": " + *rule;
    std::string lower = ascii_lower(f.path);
    // The key is copied, not moved, since the same string goes into recorded below. The pointers
    // refer to elements of files, which does not change during the call.
    auto [it, inserted] = seen.emplace(lower, &f);
    if (!inserted) {
      return shown_value(f.path) + ": same path as " + shown_value(it->second->path) +
             " ignoring case";
    }
    recorded.emplace_back(std::move(lower), &f);
  }
  // Needs a second pass because a file may be listed after the files beneath it.
  for (const auto& [lower, file] : recorded) {
    // Looks up each folder above the file: "a/b/c.txt" tries "a", then "a/b".
    for (size_t slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1)) {
      auto it = seen.find(lower.substr(0, slash));
      if (it != seen.end()) {
        return it->second->path + ": is a file but also the folder of " + file->path;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_relative_path(std::string_view path) {
  if (path.empty()) return std::string("empty path");
  if (path.size() > kMaxPathBytes) return std::string("longer than 240 characters");
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    // Tabs, DEL and each byte of a non-ASCII UTF-8 character fall outside this range.
    if (b < 0x20 || b > 0x7e) return std::string("not printable ASCII");
  }
  if (path.find_first_of(kForbidden) != std::string_view::npos) return forbidden_rule_text();
  const std::string lower = ascii_lower(path);
  // Matches the folder itself or anything in it, in any case: ".Brackenhue/x" is refused, while
  // ".brackenhue2" is an ordinary name.
  if (lower == kStateFolder || (lower.size() > kStateFolder.size() &&
                                lower.compare(0, kStateFolder.size(), kStateFolder) == 0 &&
                                lower[kStateFolder.size()] == '/')) {
    return std::string("reserved for the launcher state");
  }
  size_t start = 0;
  // Leading, doubled and trailing slashes each yield an empty segment, which check_segment
  // refuses. That is how "/a" and "a/" fail; for "a/" the last start equals the path's size, which
  // substr allows.
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto rule = check_segment(seg)) return rule;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

// Expects a lower-cased name without extension. "com1" to "com9" match; "com0" and "com10" do not.
bool is_reserved_device_name(std::string_view name) {
  if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
  return name.size() == 4 && (name.substr(0, 3) == "com" || name.substr(0, 3) == "lpt") &&
         name[3] >= '1' && name[3] <= '9';
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view rel) {
  // The rules must pass before anything is appended: operator/= with an absolute path would
  // discard root, and ".." would climb out of it.
  if (auto rule = check_relative_path(rel)) {
    return UpdateError::malformed(shown_value(rel) + ": " + *rule);
  }
  std::filesystem::path out = root;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    // Appending one segment at a time lets std::filesystem put in the platform's own separator.
    out /=
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The target may be a file or a folder with files below it. "Game.app" is found through
// "Game.app/run" but not through "Game.app2/run", because the next character must be a slash.
bool launch_target_present(const std::vector<FileEntry>& files, std::string_view launch_path) {
  for (const FileEntry& f : files) {
    const std::string_view p = f.path;
    if (p == launch_path) return true;
    if (p.size() > launch_path.size() && p.substr(0, launch_path.size()) == launch_path &&
        p[launch_path.size()] == '/') {
      return true;
    }
  }
  return false;
}

Status validate_manifest(const Manifest& manifest, std::string_view expected_build_id) {
  if (manifest.platform != kPlatform) {
    return UpdateError::malformed("manifest is for " + shown_value(manifest.platform) + ", not " +
                                  std::string(kPlatform));
  }
  if (manifest.build_id != expected_build_id) {
    return UpdateError::malformed("manifest is build " + shown_value(manifest.build_id) +
                                  ", pointer says " + shown_value(expected_build_id));
  }
  // Runs before the per-file checks, so the messages below that print f.path unquoted only see
  // printable ASCII.
  if (auto problem = tree_problem(manifest.files)) {
    return UpdateError::malformed("path rules: " + *problem);
  }
  for (const FileEntry& f : manifest.files) {
    if (!is_lower_hex_digest(f.sha256)) return UpdateError::malformed(f.path + ": bad sha256");
    // Each size is at most 16 MiB, so the sum cannot wrap for any list that
    // fits in memory.
    uint64_t covered = 0;
    for (const Chunk& c : f.chunks) {
      // Checked before adding, so only sizes within the chunk limit enter the sum.
      if (!chunk_sound(c)) return UpdateError::malformed(f.path + ": bad chunk " + chunk_debug(c));
      covered += c.size;
    }
    // A file without chunks passes only if its size is 0.
    if (covered != f.size) {
      return UpdateError::malformed(shown_value(f.path) + ": chunks cover " +
                                    std::to_string(covered) + " of " + std::to_string(f.size) +
                                    " bytes");
    }
  }
  if (!launch_target_present(manifest.files, manifest.launch.path)) {
    return UpdateError::malformed("launch target " + shown_value(manifest.launch.path) +
                                  " is not in the build");
  }
  return {};
}

}  // namespace quarvelle
