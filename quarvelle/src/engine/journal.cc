#include "quarvelle/src/engine/journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quarvelle/src/engine/file_digest.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

fs::path journal_path(const fs::path& root) { return state_file_path(root, StateFile::kJournal); }

using PathSet = std::unordered_set<std::string_view>;

// The first entry of the folder `dir` (at relative path `rel`) that the
// deletes leave behind, or nothing when they clear the whole folder. A file
// is cleared when the deletes name it; a folder when it holds something and
// all of it is cleared, since emptied folders are pruned only on the way up
// from a removed file. An empty folder therefore stays, and is answered
// itself.
Result<std::optional<fs::path>> first_left_behind(const fs::path& dir, const std::string& rel,
                                                  const PathSet& deletes) {
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names, at_path(dir, list_dir(dir)));
  if (names.empty()) return std::optional<fs::path>(dir);
  for (const std::string& name : names) {
    const fs::path p = dir / name;
    const std::string entry = rel + "/" + name;
    struct stat st;
    QV_ASSIGN_OR_RETURN(bool present, at_path(p, entry_status(p, &st)));
    if (!present) continue;
    if (S_ISDIR(st.st_mode)) {
      QV_ASSIGN_OR_RETURN(std::optional<fs::path> left, first_left_behind(p, entry, deletes));
      if (left) return left;
    } else if (!deletes.contains(entry)) {
      return std::optional<fs::path>(p);
    }
  }
  return std::optional<fs::path>();
}

UpdateError in_the_way(const std::string& what) {
  return UpdateError::refused(what +
                              ", which is not part of the game: move it elsewhere, then "
                              "update again");
}

// The files of the build a journal commits, by path: its staged manifest,
// or the installed one once the commit has copied it there; either only
// when it is the manifest the journal's record names.
class CommittedFiles {
 public:
  // Reads the manifest on first use; nothing when neither copy is there.
  Result<const std::unordered_map<std::string_view, const FileEntry*>*> get(
      const fs::path& root, const Journal& journal) {
    if (!read_) {
      read_ = true;
      for (StateFile file : {StateFile::kStagedManifest, StateFile::kManifest}) {
        QV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_state_file(root, file));
        if (!bytes || sha256_hex(*bytes) != journal.installed.manifest_sha256) continue;
        QV_ASSIGN_OR_RETURN(manifest_, read_manifest(*bytes));
        for (const FileEntry& f : manifest_.files) by_path_.emplace(f.path, &f);
        found_ = true;
        break;
      }
    }
    return found_ ? &by_path_ : nullptr;
  }

 private:
  bool read_ = false;
  bool found_ = false;
  Manifest manifest_;
  std::unordered_map<std::string_view, const FileEntry*> by_path_;
};

// Whether `to` holds the new build's file `rel`, for a move whose staged
// file is gone: an earlier run moved it, or another program took it from
// staging first and `to` still holds the old bytes. Only the size and the
// digest tell, so a target that fails them is removed (the move would have
// replaced it) for the next plan to build it again; a folder is left alone.
// Without the manifest the files cannot be told apart, and the target is
// taken as moved: the install record then disagrees with the installed
// manifest, which every later read reports.
Result<bool> moved_into_place(const fs::path& root, const Journal& journal, const std::string& rel,
                              const fs::path& to, CommittedFiles& committed) {
  struct stat st;
  QV_ASSIGN_OR_RETURN(bool present, at_path(to, entry_status(to, &st)));
  if (!present) return false;
  if (S_ISDIR(st.st_mode)) return false;
  QV_ASSIGN_OR_RETURN(auto files, committed.get(root, journal));
  if (files == nullptr) return true;
  auto it = files->find(rel);
  if (S_ISREG(st.st_mode) && it != files->end() &&
      static_cast<uint64_t>(st.st_size) == it->second->size) {
    QV_ASSIGN_OR_RETURN(std::string digest, at_path(to, sha256_file(to, nullptr)));
    if (digest == it->second->sha256) return true;
  }
  QV_TRY(remove_file_if_present(to));
  return false;
}

// The nearest of `dir` and its ancestors that is a folder (links followed,
// as a rename follows them), with its device: where anything put into
// `dir` lands once its missing folders are made. A file on the way is
// passed over, since only a file the deletes remove may stand there by the
// time a move runs. Io "{path}: {system text}" when one cannot be looked
// at.
Result<std::pair<fs::path, dev_t>> nearest_folder(const fs::path& dir) {
  for (fs::path p = dir;; p = p.parent_path()) {
    const fs::path look = p.empty() ? fs::path(".") : p;
    struct stat st;
    if (::stat(look.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::make_pair(look, st.st_dev);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return unexpected(io_error_at(look, UpdateError::io(errno)));
    }
    if (p.empty() || p == p.parent_path()) {
      return unexpected(io_error_at(look, UpdateError::io(ENOENT)));
    }
  }
}

// A delete that cannot be done would stop the deletes half-way: a folder
// where the old build had a file (removing a file leaves a folder), or a
// file where it had one of that file's folders. Whatever stands there now
// is the player's. `folders_seen` keeps the folders on the way found
// sound.
Status check_delete_fits(const fs::path& root, const std::string& rel,
                         std::unordered_set<std::string>& folders_seen) {
  QV_ASSIGN_OR_RETURN(fs::path p, safe_join(root, rel));
  const std::string old_file = "the update removes the old build's file " + shown_path(p);
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string folder = rel.substr(0, slash);
    if (folders_seen.contains(folder)) continue;
    QV_ASSIGN_OR_RETURN(fs::path dir, safe_join(root, folder));
    struct stat st;
    // Links followed, as the moves follow them; the removal itself leaves a
    // file behind a link where it is.
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // nothing left to remove
      return io_error_at(dir, UpdateError::io(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return in_the_way(old_file + ", but " + shown_path(dir) + " is a file");
    }
    folders_seen.insert(folder);
  }
  struct stat st;
  QV_ASSIGN_OR_RETURN(bool present, at_path(p, entry_status(p, &st)));
  if (!present || !S_ISDIR(st.st_mode)) return {};
  // Nothing in it is the old build's, which had a file there.
  QV_ASSIGN_OR_RETURN(std::optional<fs::path> held, first_left_behind(p, rel, {}));
  const std::string what =
      !held || *held == p ? "an empty folder" : "a folder that holds " + shown_path(*held);
  return in_the_way(old_file + ", but it is " + what);
}

// The install records as one read finds them; `in_flux`, when given, is set
// when what it found can come from a commit or an uninstall under way: the
// installed manifest missing beside installed.json, or not the one it
// names.
Result<std::optional<std::pair<Installed, Manifest>>> read_installed_records(const fs::path& root,
                                                                             bool* in_flux) {
  QV_ASSIGN_OR_RETURN(std::optional<std::string> text,
                      read_state_file(root, StateFile::kInstalled));
  if (!text) return std::nullopt;
  JsonResult<Installed> parsed = parse_installed(*text);
  if (!parsed.ok()) {
    return unexpected(UpdateError::malformed("installed.json: " + parsed.error().message));
  }
  Installed installed = std::move(parsed).value();
  if (installed.schema != kInstalledSchema) {
    return unexpected(
        UpdateError::malformed("unknown installed schema " + shown_quoted(installed.schema)));
  }
  // installed.json is read first: a commit replaces the manifest before it,
  // so a record read whole and a manifest of the same digest belong together.
  Result<std::string> bytes = read_installed_manifest_bytes(root);
  if (!bytes.ok()) {
    if (in_flux && bytes.error().os_error() == ENOENT) *in_flux = true;
    return unexpected(std::move(bytes).error());
  }
  if (sha256_hex(*bytes) != installed.manifest_sha256) {
    if (in_flux) *in_flux = true;
    return unexpected(UpdateError::malformed(
        "the installed manifest does not match installed.json: uninstall and install again"));
  }
  QV_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(*bytes));
  return std::make_optional(std::make_pair(std::move(installed), std::move(manifest)));
}

}  // namespace

Status check_journal_fits(const fs::path& root, const Journal& journal) {
  const PathSet deletes(journal.deletes.begin(), journal.deletes.end());
  std::unordered_set<std::string> folders_seen;  // ancestors found to be folders
  for (const std::string& rel : journal.deletes) {
    QV_TRY(check_delete_fits(root, rel, folders_seen));
  }
  for (const std::string& rel : journal.moves) {
    QV_ASSIGN_OR_RETURN(fs::path to, safe_join(root, rel));
    // Its folders, from the top: each must be a folder (a link to one will
    // do, as the moves follow it), missing, or a file the deletes remove.
    bool reachable = true;  // the target's place can hold something now
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      const std::string folder = rel.substr(0, slash);
      if (folders_seen.contains(folder)) continue;
      QV_ASSIGN_OR_RETURN(fs::path p, safe_join(root, folder));
      struct stat st;
      QV_ASSIGN_OR_RETURN(bool present, at_path(p, entry_status(p, &st)));
      if (!present) {
        reachable = false;
        break;
      }
      struct stat target;
      if (S_ISDIR(st.st_mode) ||
          (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode))) {
        folders_seen.insert(folder);
        continue;
      }
      if (deletes.contains(folder)) {
        reachable = false;
        break;
      }
      return in_the_way("the new build needs " + shown_path(p) + " as a folder, but it is " +
                        (S_ISLNK(st.st_mode) ? "a link" : "a file"));
    }
    if (!reachable) continue;
    // The target itself: a file or a link is replaced by the move; a folder
    // only when the deletes empty it.
    struct stat st;
    QV_ASSIGN_OR_RETURN(bool present, at_path(to, entry_status(to, &st)));
    if (!present || !S_ISDIR(st.st_mode)) continue;
    QV_ASSIGN_OR_RETURN(std::optional<fs::path> left, first_left_behind(to, rel, deletes));
    if (!left) continue;
    if (*left == to) {
      return in_the_way("the new build needs " + shown_path(to) +
                        " as a file, but it is an empty folder");
    }
    return in_the_way("the new build needs " + shown_path(to) +
                      " as a file, but it is a folder that holds " + shown_path(*left));
  }

  // A rename cannot cross from one file system to another: the folder
  // each target lands in must be on the staging folder's.
  if (journal.moves.empty()) return {};
  QV_ASSIGN_OR_RETURN(auto staging, nearest_folder(staging_files_dir(root)));
  std::unordered_set<std::string> same_drive;  // target folders found on it
  for (const std::string& rel : journal.moves) {
    QV_ASSIGN_OR_RETURN(fs::path to, safe_join(root, rel));
    const fs::path dir = to.parent_path();
    if (same_drive.contains(dir.string())) continue;
    QV_ASSIGN_OR_RETURN(auto folder, nearest_folder(dir));
    if (folder.second != staging.second) {
      return UpdateError::refused("the new build puts files in " + shown_path(folder.first) +
                                  ", but it is on another drive than the install folder: move "
                                  "that folder back onto the install folder's drive, then update "
                                  "again");
    }
    same_drive.insert(dir.string());
  }
  return {};
}

JsonResult<Journal> parse_journal(std::string_view json) { return read_record<Journal>(json); }

std::string write_journal_json(const Journal& journal) {
  return write_record(journal, JsonStyle::kPretty);
}

std::string install_busy_text(const fs::path& root) {
  return "another program is updating " + shown_path(root) + ": try again in a moment";
}

Result<std::string> read_installed_manifest_bytes(const fs::path& root) {
  QV_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                      read_state_file(root, StateFile::kManifest));
  if (!bytes) {
    return unexpected(
        io_error_at(state_file_path(root, StateFile::kManifest), UpdateError::io(ENOENT)));
  }
  return std::move(*bytes);
}

Result<std::optional<std::pair<Installed, Manifest>>> read_installed(const fs::path& root,
                                                                     const FolderLockWait& wait) {
  // A reader that may not replay answers no build while a journal stands:
  // the files may be half the old build's, half the new one's.
  if (!wait.replay) QV_TRY(busy_named(root, recover_journal(root, wait)));
  bool in_flux = false;
  auto first = read_installed_records(root, &in_flux);
  if (!in_flux) return first;
  // A commit stands between its two renames (its journal is there), an
  // uninstall is removing the records, or either has just ended: wait for
  // a commit under way (or finish one cut short), then look again.
  QV_TRY(busy_named(root, recover_journal(root, wait)));
  in_flux = false;
  auto second = read_installed_records(root, &in_flux);
  if (!in_flux) return second;
  // Still so, with no journal: only the folder's holder can be changing the
  // records (an uninstall), or nobody is and they really disagree. Holding
  // the folder tells; that read's answer stands.
  QV_ASSIGN_OR_RETURN(FolderLock folder, busy_named(root, lock_install_folder(root, wait)));
  if (folder.hold() == FolderHold::kNoFolder) return std::nullopt;  // removed meanwhile
  return read_installed_records(root, nullptr);
}

Result<std::vector<std::string>> apply_journal(const fs::path& root, const Journal& journal) {
  Journal j = journal;
  if (j.state == kJournalDeleting) {
    for (const std::string& rel : j.deletes) {
      QV_ASSIGN_OR_RETURN(fs::path p, safe_join(root, rel));
      QV_TRY(remove_installed_file(root, p));
    }
    j.state = std::string(kJournalMoving);
    QV_TRY(write_state_file(root, StateFile::kJournal, write_journal_json(j)));
  }

  const fs::path files_dir = staging_files_dir(root);
  std::vector<std::string> missing;
  CommittedFiles committed;
  for (const std::string& rel : j.moves) {
    QV_ASSIGN_OR_RETURN(fs::path from, safe_join(files_dir, rel));
    QV_ASSIGN_OR_RETURN(fs::path to, safe_join(root, rel));
    // A staged file that exists but cannot be looked at is an error, not a
    // file an earlier run already moved.
    QV_ASSIGN_OR_RETURN(bool staged, path_exists(from));
    if (!staged) {
      QV_ASSIGN_OR_RETURN(bool placed, moved_into_place(root, j, rel, to, committed));
      if (!placed) missing.push_back(rel);
      continue;
    }
    if (to.has_parent_path()) QV_TRY(make_dirs(to.parent_path()));
    QV_TRY(rename_with_context(from, to));
  }

  for (const auto& [rel, exec] : j.chmod) {
    QV_ASSIGN_OR_RETURN(fs::path p, safe_join(root, rel));
    QV_TRY(set_exec_mode(p, exec));
  }

  QV_ASSIGN_OR_RETURN(std::optional<std::string> staged_manifest,
                      read_state_file(root, StateFile::kStagedManifest));
  if (staged_manifest) QV_TRY(write_state_file(root, StateFile::kManifest, *staged_manifest));
  QV_TRY(write_state_file(root, StateFile::kInstalled, write_installed_json(j.installed)));

  QV_TRY(remove_file_if_present(journal_path(root)));
  // Leftovers are reused or removed by the next update.
  (void)remove_tree(staging_dir(root));
  return missing;
}

Result<bool> recover_journal(const fs::path& root, const FolderLockWait& wait) {
  // Looked for first: without a journal there is nothing to write, and a
  // check must not wait for another program's update or verify.
  QV_ASSIGN_OR_RETURN(bool present, state_file_present(root, StateFile::kJournal));
  if (!present) return false;
  // The program that holds the folder may finish the commit, or replay
  // the journal, and keep the folder for the rest of its work (a verify,
  // an update's download): nothing is left to wait for then. The journal
  // seen gone ends the wait without the lock, and this replays nothing.
  FolderLockWait until_replayed = wait;
  until_replayed.still_needed = [&root] {
    Result<bool> there = state_file_present(root, StateFile::kJournal);
    return !there.ok() || *there;
  };
  QV_ASSIGN_OR_RETURN(FolderLock lock, lock_install_folder(root, until_replayed));
  switch (lock.hold()) {
    case FolderHold::kNotNeeded:  // replayed by the holder
    case FolderHold::kNoFolder:   // removed, journal and all
      return false;
    case FolderHold::kHeld:
    case FolderHold::kUnsupported:  // nobody can hold it: replay as the only one
      break;
  }
  // The program that held the folder may have finished the commit.
  QV_ASSIGN_OR_RETURN(std::optional<std::string> text, read_state_file(root, StateFile::kJournal));
  if (!text) return false;
  JsonResult<Journal> parsed = parse_journal(*text);
  if (!parsed.ok()) {
    return unexpected(UpdateError::malformed("journal.json: " + parsed.error().message));
  }
  const Journal& journal = parsed.value();
  if (journal.schema != kJournalSchema) {
    return unexpected(
        UpdateError::malformed("unknown journal schema " + shown_quoted(journal.schema)));
  }
  // Left for a caller that may take long: as busy as a holder's.
  if (!wait.replay) return unexpected(UpdateError::refused(std::string(kFolderBusyText)));
  // Moves found missing do not stop the recovery: the record is written and
  // the next check plans those files again.
  QV_TRY(apply_journal(root, journal));
  return true;
}

}  // namespace quarvelle
