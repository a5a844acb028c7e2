#include "quarvelle/src/engine/journal.h"

#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

fs::path installed_path(const fs::path& root) { return state_dir(root) / kInstalledFileName; }
fs::path manifest_path(const fs::path& root) { return state_dir(root) / kManifestFileName; }
fs::path journal_path(const fs::path& root) { return state_dir(root) / kJournalFileName; }

}  // namespace

JsonResult<Journal> parse_journal(std::string_view json) { return read_record<Journal>(json); }

std::string write_journal_json(const Journal& journal) {
  return write_record(journal, JsonStyle::kPretty);
}

Result<std::string> read_installed_manifest_bytes(const fs::path& root) {
  return read_file(manifest_path(root));
}

Result<std::optional<std::pair<Installed, Manifest>>> read_installed(const fs::path& root) {
  const fs::path record_path = installed_path(root);
  QV_ASSIGN_OR_RETURN(bool present, path_exists(record_path));
  if (!present) return std::nullopt;
  QV_ASSIGN_OR_RETURN(std::string text, read_file(record_path));
  JsonResult<Installed> parsed = parse_installed(text);
  if (!parsed.ok()) {
    return unexpected(UpdateError::malformed("installed.json: " + parsed.error().message));
  }
  Installed installed = std::move(parsed).value();
  if (installed.schema != kInstalledSchema) {
    return unexpected(
        UpdateError::malformed("unknown installed schema " + json_quote(installed.schema)));
  }
  QV_ASSIGN_OR_RETURN(std::string bytes, read_installed_manifest_bytes(root));
  if (sha256_hex(bytes) != installed.manifest_sha256) {
    return unexpected(UpdateError::malformed(
        "the installed manifest does not match installed.json: uninstall and install again"));
  }
  QV_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(bytes));
  return std::make_optional(std::make_pair(std::move(installed), std::move(manifest)));
}

Result<std::vector<std::string>> apply_journal(const fs::path& root, const Journal& journal) {
  Journal j = journal;
  if (j.state == kJournalDeleting) {
    for (const std::string& rel : j.deletes) {
      QV_ASSIGN_OR_RETURN(fs::path p, safe_join(root, rel));
      QV_TRY(remove_file_if_present(p));
      prune_empty_dirs(root, p);
    }
    j.state = std::string(kJournalMoving);
    QV_TRY(write_atomic(journal_path(root), write_journal_json(j)));
  }

  const fs::path files_dir = staging_files_dir(root);
  std::vector<std::string> missing;
  for (const std::string& rel : j.moves) {
    QV_ASSIGN_OR_RETURN(fs::path from, safe_join(files_dir, rel));
    QV_ASSIGN_OR_RETURN(fs::path to, safe_join(root, rel));
    // A staged file that exists but cannot be looked at is an error, not a
    // file an earlier run already moved.
    QV_ASSIGN_OR_RETURN(bool staged, path_exists(from));
    if (!staged) {
      QV_ASSIGN_OR_RETURN(bool in_place, path_exists(to));
      if (!in_place) missing.push_back(rel);
      continue;
    }
    if (to.has_parent_path()) QV_TRY(make_dirs(to.parent_path()));
    QV_TRY(rename_with_context(from, to));
  }

  for (const auto& [rel, exec] : j.chmod) {
    QV_ASSIGN_OR_RETURN(fs::path p, safe_join(root, rel));
    QV_TRY(set_exec_mode(p, exec));
  }

  const fs::path staged_manifest = staging_dir(root) / kManifestFileName;
  QV_ASSIGN_OR_RETURN(bool have_manifest, path_exists(staged_manifest));
  if (have_manifest) {
    QV_ASSIGN_OR_RETURN(std::string bytes, read_file(staged_manifest));
    QV_TRY(write_atomic(manifest_path(root), bytes));
  }
  QV_TRY(write_atomic(installed_path(root), write_installed_json(j.installed)));

  QV_TRY(remove_file_if_present(journal_path(root)));
  // Leftovers are reused or removed by the next update.
  (void)remove_tree(staging_dir(root));
  return missing;
}

Result<bool> recover_journal(const fs::path& root) {
  QV_ASSIGN_OR_RETURN(FolderLock lock, lock_install_folder(root));
  const fs::path path = journal_path(root);
  QV_ASSIGN_OR_RETURN(bool present, path_exists(path));
  if (!present) return false;
  QV_ASSIGN_OR_RETURN(std::string text, read_file(path));
  JsonResult<Journal> parsed = parse_journal(text);
  if (!parsed.ok()) {
    return unexpected(UpdateError::malformed("journal.json: " + parsed.error().message));
  }
  const Journal& journal = parsed.value();
  if (journal.schema != kJournalSchema) {
    return unexpected(
        UpdateError::malformed("unknown journal schema " + json_quote(journal.schema)));
  }
  // Moves found missing do not stop the recovery: the record is written and
  // the next check plans those files again.
  QV_TRY(apply_journal(root, journal));
  return true;
}

}  // namespace quarvelle
