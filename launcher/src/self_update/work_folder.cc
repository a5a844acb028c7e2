#include "launcher/src/self_update/work_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::unexpected;
using quarvelle::UniqueFd;

constexpr std::string_view kMarker = ".update-";
constexpr size_t kUniquePart = 6;  // the XXXXXX of mkdtemp
// A fresh folder lost to a clean-up between its making and its lock is made
// again, a few times.
constexpr int kMakeAttempts = 4;
// The mode mkdtemp makes a work folder with.
constexpr mode_t kWorkFolderMode = 0700;

std::string prefix_of(const fs::path& bundle) {
  return "." + bundle.filename().string() + std::string(kMarker);
}

bool is_work_folder_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kUniquePart || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// Whether `fd` is still the entry `name` of the open folder `parent`: not
// removed, not replaced. A failure to tell counts as no.
bool still_at(const UniqueFd& fd, const UniqueFd& parent, const fs::path& name) {
  auto same = quarvelle::names_same_file(fd, parent, name, false);
  return same.ok() && *same;
}

// Whether users other than the running one and root may rename the
// entries of the folder `st`: then a folder's owner and mode do not show
// who gave it its name.
bool others_may_rename(const struct stat& st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// A folder as the notes know it. The birth time (0 where the file system
// keeps none) tells a folder from a later one that got the same inode.
struct FolderId {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t born = 0;  // nanoseconds since the epoch

  friend auto operator<=>(const FolderId&, const FolderId&) = default;
};

std::optional<FolderId> identify(int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  FolderId id;
  id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.inode = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) {
    id.born = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
  }
  return id;
}

// The folder beside a bundle as the notes know it: by device and inode.
std::optional<FolderId> identify_parent(int fd) {
  std::optional<FolderId> id = identify(fd);
  if (id) id->born = 0;
  return id;
}

// A note's name: "{parent device}-{parent inode}-{device}-{inode}-{born}",
// lower-case hexadecimal.
std::string note_name(const FolderId& parent, const FolderId& folder) {
  char text[5 * 17];
  std::snprintf(text, sizeof text, "%" PRIx64 "-%" PRIx64 "-%" PRIx64 "-%" PRIx64 "-%" PRIx64,
                parent.device, parent.inode, folder.device, folder.inode, folder.born);
  return text;
}

// The parent and folder a note names; none for a name of another form
// (only the exact form note_name writes is read).
std::optional<std::pair<FolderId, FolderId>> read_note_name(std::string_view name) {
  uint64_t v[5];
  const char* at = name.data();
  const char* end = name.data() + name.size();
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      if (at == end || *at != '-') return std::nullopt;
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, v[i], 16);
    if (ec != std::errc()) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  FolderId parent{v[0], v[1], 0};
  FolderId folder{v[2], v[3], v[4]};
  if (note_name(parent, folder) != name) return std::nullopt;
  return std::make_pair(parent, folder);
}

// The notes folder, open; invalid when it is missing, or is not the
// running user's own or others may write it (its notes would prove
// nothing then). `why` (may be null) gets the reason.
UniqueFd open_notes(const fs::path& notes, std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return UniqueFd();
  };
  if (notes.empty()) return fail("the launcher has no settings folder");
  UniqueFd fd(open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(quarvelle::os_error_text(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return fail(quarvelle::os_error_text(errno));
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("another user owns it or may write in it");
  }
  return fd;
}

// The notes folder, made when missing.
UniqueFd make_notes(const fs::path& notes, std::string* why) {
  if (notes.has_parent_path()) {
    (void)quarvelle::make_dirs(notes.parent_path());
    if (mkdir(notes.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = quarvelle::os_error_text(errno);
      return UniqueFd();
    }
  }
  return open_notes(notes, why);
}

// Notes `name` in the open notes folder; 0 or the system's error number.
int add_note(const UniqueFd& notes, const std::string& name) {
  UniqueFd fd(openat(notes.get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() && errno != EEXIST) return errno;
  // Kept across a power loss as well as a kill.
  return fsync(notes.get()) == 0 ? 0 : errno;
}

void forget_note(const UniqueFd& notes, const std::string& name) {
  (void)unlinkat(notes.get(), name.c_str(), 0);
}

// Removes the work folder `name` of the open folder `parent`, open and
// locked as `fd`: all it holds that can be removed, then itself when
// empty. Logs what stays. Answers how many entries stayed and whether the
// folder is gone.
std::pair<size_t, bool> remove_work_folder(const UniqueFd& parent, const std::string& name,
                                           const UniqueFd& fd, const fs::path& shown,
                                           const std::atomic<bool>* stop) {
  quarvelle::TreeLeft left = quarvelle::empty_tree(fd, stop);
  if (left.stopped) return {0, false};
  if (left.count == 0) {
    auto removed = quarvelle::remove_at(parent, name, true);
    const int err = removed.ok() ? 0 : removed.error().os_error();
    if (err == 0 || err == ENOENT) return {0, true};
    left.count = 1;
    left.first = name;
    left.why = quarvelle::os_error_text(err);
  }
  std::fprintf(
      stderr, "The launcher could not remove its old update folder %s whole: %zu %s, %s%s%s\n",
      quarvelle::shown_path(shown).c_str(), left.count,
      left.count == 1 ? "entry stays" : "entries stay", quarvelle::shown_path(left.first).c_str(),
      left.first.empty() ? "" : ": ", left.why.c_str());
  return {left.count, false};
}

}  // namespace

fs::path work_folder_notes(const fs::path& config_dir) { return config_dir / kWorkFolderNotesName; }

quarvelle::Expected<WorkFolder, std::string> WorkFolder::make(const fs::path& bundle,
                                                              const fs::path& notes) {
  const fs::path folder = bundle.parent_path();
  auto fail = [&](int err) {
    return unexpected("The launcher cannot write beside its folder in " + folder.string() + ": " +
                      quarvelle::os_error_text(err));
  };
  if (notes.empty()) {
    return unexpected(
        std::string("The launcher cannot note its work folder: it has no settings "
                    "folder"));
  }
  std::string why;
  UniqueFd notes_fd = make_notes(notes, &why);
  if (!notes_fd.valid()) {
    return unexpected("The launcher cannot note its work folder in " + notes.string() + ": " + why);
  }
  auto opened = quarvelle::open_dir(folder);
  if (!opened.ok()) return fail(opened.error().os_error());
  const UniqueFd parent = std::move(opened).value();
  std::optional<FolderId> parent_id = identify_parent(parent.get());
  if (!parent_id) return fail(errno);
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string pattern = (folder / (prefix_of(bundle) + std::string(kUniquePart, 'X'))).string();
    if (!mkdtemp(pattern.data())) return fail(errno);
    fs::path path(pattern);
    const std::string name = path.filename();
    auto made = quarvelle::open_dir_at(parent, name);
    if (!made.ok()) {
      const int err = made.error().os_error();
      if (err == ENOENT) continue;  // a clean-up took it before the lock
      return fail(err);
    }
    UniqueFd fd = std::move(made).value();
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a clean-up is removing it
      // Without advisory locks no clean-up removes it either.
      if (errno != ENOLCK && errno != EOPNOTSUPP) return fail(errno);
    }
    if (!still_at(fd, parent, name)) continue;
    std::optional<FolderId> id = identify(fd.get());
    const int err = id ? add_note(notes_fd, note_name(*parent_id, *id)) : errno;
    if (err != 0) {
      (void)quarvelle::remove_at(parent, name, true);
      return unexpected("The launcher cannot note its work folder in " + notes.string() + ": " +
                        quarvelle::os_error_text(err));
    }
    return WorkFolder(std::move(path), std::move(fd), notes, note_name(*parent_id, *id));
  }
  return fail(EAGAIN);
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  auto parent = quarvelle::open_dir(path_.parent_path());
  if (parent.ok() && lock_.valid() && still_at(lock_, *parent, path_.filename())) {
    auto [left, gone] = remove_work_folder(*parent, path_.filename(), lock_, path_, nullptr);
    if (gone) {
      UniqueFd notes = open_notes(notes_, nullptr);
      if (notes.valid()) forget_note(notes, note_);
    }
  }
  // lock_ closes after the removal: nobody takes a half-removed folder for
  // a stale one meanwhile.
}

void WorkFolder::keep() {
  if (path_.empty()) return;
  UniqueFd notes = open_notes(notes_, nullptr);
  if (notes.valid()) forget_note(notes, note_);
  std::fprintf(
      stderr,
      "The launcher left its update folder %s as it was: it holds what another program put there\n",
      quarvelle::shown_path(path_).c_str());
  path_.clear();
  lock_ = UniqueFd();
}

size_t remove_stale_work_folders(const fs::path& bundle, const fs::path& notes_path,
                                 const std::atomic<bool>* stop) {
  const fs::path folder = bundle.parent_path();
  auto opened = quarvelle::open_dir(folder);
  if (!opened.ok()) return 0;
  const UniqueFd parent = std::move(opened).value();
  struct stat parent_st;
  if (fstat(parent.get(), &parent_st) != 0) return 0;
  const bool shared = others_may_rename(parent_st);
  std::optional<FolderId> parent_id = identify_parent(parent.get());
  if (!parent_id) return 0;

  // The notes of this folder's work folders, read before the folder: a
  // note is made after its folder, so a noted folder missing from the
  // listing below is gone.
  UniqueFd notes = open_notes(notes_path, nullptr);
  std::map<FolderId, std::string> noted;
  if (notes.valid()) {
    auto names = quarvelle::list_dir_at(notes);
    if (names.ok()) {
      for (const std::string& name : *names) {
        auto read = read_note_name(name);
        if (read && read->first == *parent_id) noted.emplace(read->second, name);
      }
    }
  }

  auto names = quarvelle::list_dir_at(parent);
  if (!names.ok()) return 0;
  const std::string prefix = prefix_of(bundle);
  std::set<FolderId> present;
  size_t left = 0;
  for (const std::string& name : *names) {
    if (stop && stop->load()) return left;
    if (!is_work_folder_name(name, prefix)) continue;
    auto fd = quarvelle::open_dir_at(parent, name);
    if (!fd.ok()) continue;
    std::optional<FolderId> id = identify(fd->get());
    if (!id) continue;
    present.insert(*id);
    // Another user's folder of the same shape is none of ours, whatever
    // its name. The set-group-ID bit is no part of the mode: a new folder
    // takes it from a shared folder that has it.
    struct stat st;
    if (fstat(fd->get(), &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & 07777 & ~S_ISGID) != kWorkFolderMode) {
      continue;
    }
    // A mount on a folder of that name shows another folder: no install
    // made it.
    if (!quarvelle::on_mount_of(*fd, parent)) continue;
    auto note = noted.find(*id);
    if (shared && note == noted.end()) continue;  // named so by whom?
    // Held: an install uses it. No locks at all: nothing tells, so keep it.
    if (flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!still_at(*fd, parent, name)) continue;
    auto [stayed, gone] = remove_work_folder(parent, name, *fd, folder / name, stop);
    left += stayed;
    if (gone && note != noted.end()) {
      forget_note(notes, note->second);
      noted.erase(note);
    }
  }
  if (stop && stop->load()) return left;
  for (const auto& [id, name] : noted) {
    if (!present.contains(id)) forget_note(notes, name);
  }
  return left;
}

}  // namespace launcher
