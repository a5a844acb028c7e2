// The install folder's records and the commit journal.
//
// An install folder is in one of three states: nothing installed (no
// .brackenhue/installed.json), installed (installed.json and
// manifest.json.gz agree), or committing (.brackenhue/journal.json exists).
// The commit writes the journal before it touches a game file; from then on
// the new build is finished either by that commit's apply_journal or by the
// next recover_journal. Every step of apply_journal can be repeated, so an
// interruption at any point is finished by the next replay.
//
// "Absent" means does not exist (ENOENT, ENOTDIR) and nothing else: a record
// or a staged file that exists but cannot be read is an Io error, so that an
// unreadable install never looks uninstalled and a pending journal is never
// skipped.
//
// Thread: the caller's. recover_journal takes the folder's lock to replay a
// journal (folder_lock.h); apply_journal relies on its caller holding it.
#ifndef QUARVELLE_ENGINE_JOURNAL_H_
#define QUARVELLE_ENGINE_JOURNAL_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/format/json.h"
#include "quarvelle/src/format/record.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

inline constexpr std::string_view kJournalSchema = "brackenhue.ue5.journal/1";

// The journal states. Any state other than "deleting" is treated as moving.
inline constexpr std::string_view kJournalDeleting = "deleting";
inline constexpr std::string_view kJournalMoving = "moving";

struct Journal {
  std::string schema;
  std::string build_id;
  std::string state;
  std::vector<std::string> moves;                   // staging/files -> root, in stage order
  std::vector<std::string> deletes;                 // removed from the root, sorted
  std::vector<std::pair<std::string, bool>> chmod;  // kept files and their new exec flag
  Installed installed;                              // written once the moves are done

  friend bool operator==(const Journal&, const Journal&) = default;
};

template <>
struct JsonRecord<Journal> {
  static constexpr std::string_view kName = "Journal";  // "struct Journal"
  static constexpr auto kFields = std::make_tuple(
      json_field("schema", &Journal::schema), json_field("buildId", &Journal::build_id),
      json_field("state", &Journal::state), json_field("moves", &Journal::moves),
      json_field("deletes", &Journal::deletes), json_field("chmod", &Journal::chmod),
      json_field("installed", &Journal::installed));
};

// Reads a journal by the record rules (object, or an array of the seven
// values in field order); the error is the reader's message.
JsonResult<Journal> parse_journal(std::string_view json);

// The journal as pretty JSON: two-space indent, one key per line, each list
// element and each element of a chmod pair on its own line, "[]" for an
// empty list, the install record nested in the same style, no final line
// break.
std::string write_journal_json(const Journal& journal);

// The one read of an install folder's state, for every reader (the channel
// check and its plan, verify, the launcher's status, folder change, game
// start and jobs): one whole build, old or new, or nothing installed, or a
// busy refusal naming the folder; never two builds mixed.
//
// It reads installed.json, then the installed manifest it names (a commit
// replaces the manifest first, so the two agree only when they belong
// together). When what it finds can come from a commit or an uninstall under
// way (the manifest missing, or not the one the record names), it waits for
// a commit under way as recover_journal does (or finishes one cut short),
// looks again, and if it still finds so, holds the folder (waiting as
// `wait` says) and looks a last time: that answer stands. A reader that may
// not replay (`wait.replay` false) is refused while any journal stands,
// since the files may then be half one build's, half the other's. A reader that
// holds the folder itself (verify, the launcher's jobs) is never kept
// waiting by its own hold. The records are read as state files
// (read_state_file: never through a link, never blocking on a FIFO).
//
// Answers nothing when installed.json (or the folder) does not exist, else
// the record with the manifest kept beside it. Errors: Refused
// install_busy_text(root) past the wait; Malformed "installed.json: {}",
// "unknown installed schema {}", "the installed manifest does not match
// installed.json: uninstall and install again" (records that disagree with
// no commit under way), read_state_file's wrong-type text; Io "{path}:
// {system text}" (a missing manifest.json.gz beside installed.json
// included); those of read_manifest and recover_journal.
Result<std::optional<std::pair<Installed, Manifest>>> read_installed(
    const std::filesystem::path& root, const FolderLockWait& wait = {});

// What a reader answers when the commit or uninstall it waited for is still
// under way past its wait: "another program is updating {folder}: try again
// in a moment".
std::string install_busy_text(const std::filesystem::path& root);

// `result`, with the folder lock's busy refusal (kFolderBusyText) reworded
// for a reader as install_busy_text(root).
template <typename T>
Result<T> busy_named(const std::filesystem::path& root, Result<T> result) {
  if (result.ok() || result.error().kind() != ErrorKind::kRefused ||
      result.error().text() != kFolderBusyText) {
    return result;
  }
  return unexpected(UpdateError::refused(install_busy_text(root)));
}

// The bytes of .brackenhue/manifest.json.gz, read as a state file. Errors:
// Io "{path}: {system text}" (ENOENT when it is missing),
// read_state_file's.
Result<std::string> read_installed_manifest_bytes(const std::filesystem::path& root);

// Carries out a journal: the deletes (state "deleting" only; each followed
// by pruning of emptied folders; then the state becomes "moving" on disk),
// the moves from staging, the modes, the copy of the staged manifest,
// installed.json, and finally the removal of journal.json and of the
// staging folder (whose failure is ignored).
//
// A move whose staged file is gone was either done by an earlier run or
// lost to another program before it could be done. It counts as done only
// when the target has the size and digest that the journal's manifest (the
// staged copy, or the installed one once copied, each only when its digest
// is the record's) gives the path; any other target that is not a folder
// is removed, as the move would have replaced it, so that the next plan
// builds the file again. Without either manifest a target in place is
// taken as moved.
//
// Answers the moves not in place at the end (gone from staging, and missing
// or removed as above from the root), in moves order. Any failure stops the
// replay at once and leaves journal.json as it was; paths breaking the path
// rules fail with safe_join's Malformed.
Result<std::vector<std::string>> apply_journal(const std::filesystem::path& root,
                                               const Journal& journal);

// Whether `journal` can be carried out to its end, looked at before it is
// written: once it is on the drive every replay must get through it.
// - Each delete must find a file, a link or nothing: a folder there (the
//   player turned the old file into one) cannot be removed as a file.
// - Each move's folders must be folders (or links to folders), missing, or
//   files the deletes remove, and its target must not be a folder unless
//   the deletes clear it (everything in it is a file they remove, and no
//   folder in it is left empty, since only removing a file prunes its
//   folders).
// - Each move's target folder (the nearest of it and its ancestors that
//   exists, links followed as the rename follows them) must be on the
//   staging folder's file system, as a rename cannot cross to another.
// Nothing is changed, and nothing the build does not own is ever removed:
// what stands in the way is the player's to move. Errors: Refused "the
// update removes the old build's file {path}, but it is a folder that holds
// {entry}, which is not part of the game: move it elsewhere, then update
// again" (or "... an empty folder, ..."), "the new build needs {path} as a
// file, but it is a folder that holds {entry}, ..." (or "... it is an empty
// folder, ...", or "... needs {path} as a folder, but it is a file, ..." /
// "a link"), "the new build puts files in {folder}, but it is on another
// drive than the install folder: move that folder back onto the install
// folder's drive, then update again", full paths; Io "{path}: {system
// text}"; safe_join's Malformed.
Status check_journal_fits(const std::filesystem::path& root, const Journal& journal);

// Finishes a commit that an earlier run left behind: false when there is no
// journal.json, true when one was replayed (even if some moves were
// missing). Takes no lock when there is no journal; to replay one it holds
// the folder's lock, waiting for it as `wait` says (folder_lock.h) but only
// while the journal is there (the holder may replay it and keep the folder
// for its own work: false then, without the lock), and looks again once it
// has it (the holder may have finished the commit). With `wait.replay`
// false it reads the journal it holds but replays nothing, and is refused
// as by a holder.
// The journal is read as a state file (read_state_file).
// Errors: Refused "another program is updating this folder", Io (a
// journal that cannot be read: "{path}: {system text}"), Malformed
// "journal.json: {}", "unknown journal schema {}", read_state_file's
// wrong-type text, and those of apply_journal; the journal then stays on
// disk.
Result<bool> recover_journal(const std::filesystem::path& root, const FolderLockWait& wait = {});

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_JOURNAL_H_
