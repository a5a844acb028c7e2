#include "quarvelle/src/engine/verify.h"

#include "quarvelle/src/engine/file_digest.h"
#include "quarvelle/src/engine/folder_lock.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {

Result<std::vector<std::string>> verify_install(const std::filesystem::path& root,
                                                const ProgressFn& progress,
                                                const CancelFlag& cancel, FolderLockWait wait) {
  if (!wait.cancel) wait.cancel = &cancel;
  const auto nothing_installed = [] { return UpdateError::refused("nothing is installed here"); };
  QV_ASSIGN_OR_RETURN(FolderLock lock, lock_install_folder(root, wait));
  switch (lock.hold()) {
    case FolderHold::kHeld:
    case FolderHold::kUnsupported:  // nobody can hold it: read as the only one
      break;
    case FolderHold::kNoFolder:
    case FolderHold::kNotNeeded:  // no install to verify, and none to read unheld
      return nothing_installed();
  }
  QV_TRY(recover_journal(root));
  QV_ASSIGN_OR_RETURN(auto installed, read_installed(root));
  if (!installed) return nothing_installed();
  const std::vector<FileEntry>& files = installed->second.files;

  uint64_t total = 0;
  for (const FileEntry& f : files) total += f.size;
  uint64_t before = 0;
  uint64_t done_files = 0;
  std::vector<std::string> bad;
  for (const FileEntry& f : files) {
    if (is_cancelled(cancel)) return UpdateError::cancelled();
    QV_ASSIGN_OR_RETURN(auto full, safe_join(root, f.path));
    FileLen fl = is_file_with_len(full);
    if (!fl.is_file || fl.len != f.size) {
      // Never read a file whose status already shows it wrong.
      bad.push_back(f.path);
    } else {
      auto report = [&](uint64_t n) {
        if (!progress) return;
        progress(Progress{Phase::kVerifying, before + n, total, done_files, files.size(), f.path});
      };
      // A file that cannot be read is named, so the player knows which.
      QV_ASSIGN_OR_RETURN(std::string digest, at_path(full, sha256_file(full, report)));
      if (digest != f.sha256) bad.push_back(f.path);
    }
    before += f.size;
    ++done_files;
  }
  return bad;
}

}  // namespace quarvelle
