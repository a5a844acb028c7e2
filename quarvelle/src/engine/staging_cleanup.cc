/*
 * Brings the staging folder into a shape the assembly can build in, in two passes. make_staging
 * works from the top down, clearing wrong types out of staging and staging/chunks before it makes
 * the folders. clear_staging_conflicts then turns the plan into two sets of relative paths and
 * walks staging/files, removing what matches neither. Both stop at the first error, and a later
 * run starts again from what is left.
 */
#include "quarvelle/src/engine/staging_cleanup.h"

#include <sys/stat.h>

#include <string>
#include <unordered_set>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

// Where the plan builds, by relative path.
struct Layout {
  std::unordered_set<std::string> files;    // the staged files
  std::unordered_set<std::string> folders;  // every folder that holds one
};

// Each "/" in a path ends the name of one folder: "deep/er/est.bin" adds "deep" and "deep/er" to
// the folders. A path without "/" adds none.
Layout layout_of(const std::vector<FileEntry>& files, const Plan& plan) {
  Layout layout;
  for (size_t i : plan.stage) {
    if (i >= files.size()) continue;  // the assembly refuses such a plan
    const std::string& path = files[i].path;
    layout.files.insert(path);
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      layout.folders.insert(path.substr(0, slash));
    }
  }
  return layout;
}

// Cleans `dir`, the folder at relative path `rel` ("" for staging/files).
Status clean(const fs::path& dir, const std::string& rel, const Layout& layout) {
  // The names are all read before anything is removed, so removals do not disturb the listing.
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names, at_path(dir, list_dir(dir)));
  for (const std::string& name : names) {
    const fs::path p = dir / name;
    const std::string entry = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    QV_ASSIGN_OR_RETURN(bool present, at_path(p, entry_status(p, &st)));
    if (!present) continue;
    // Path and type must both fit. With a planned file "flip", a folder "flip" passes neither this
    // test nor the next and is removed with all it holds.
    if (S_ISREG(st.st_mode) && layout.files.contains(entry)) continue;
    if (S_ISDIR(st.st_mode) && layout.folders.contains(entry)) {
      // Only folders of the layout are entered, so the recursion goes no deeper than the plan's
      // paths.
      QV_TRY(clean(p, entry, layout));
      continue;
    }
    QV_TRY(at_path(p, remove_tree(p)));
  }
  return {};
}

// Removes whatever is at `path` unless it is a folder (a link is not one).
Status keep_only_a_folder(const fs::path& path) {
  struct stat st;
  QV_ASSIGN_OR_RETURN(bool present, at_path(path, entry_status(path, &st)));
  if (!present || S_ISDIR(st.st_mode)) return {};
  return at_path(path, remove_tree(path));
}

}  // namespace

Status make_staging(const fs::path& root) {
  const fs::path staging = staging_dir(root);
  const fs::path chunks = staging_chunks_dir(root);
  const fs::path files = staging_files_dir(root);
  // Has to come before the listing: a link here would otherwise lead it into a folder elsewhere.
  QV_TRY(keep_only_a_folder(staging));
  QV_ASSIGN_OR_RETURN(bool present, at_path(staging, path_exists(staging)));
  if (present) {
    QV_ASSIGN_OR_RETURN(std::vector<std::string> names, at_path(staging, list_dir(staging)));
    for (const std::string& name : names) {
      const fs::path p = staging / name;
      if (p == chunks || p == files) {
        // The contents of staging/files are left for clear_staging_conflicts, which knows the
        // plan.
        QV_TRY(keep_only_a_folder(p));
      } else {
        QV_TRY(at_path(p, remove_tree(p)));
      }
    }
  }
  // By now chunks is a real folder or missing, so the listing below does not pass through a link.
  QV_ASSIGN_OR_RETURN(present, at_path(chunks, path_exists(chunks)));
  if (present) {
    // A chunk is read and written only as a regular file.
    QV_ASSIGN_OR_RETURN(std::vector<std::string> names, at_path(chunks, list_dir(chunks)));
    for (const std::string& name : names) {
      const fs::path p = chunks / name;
      struct stat st;
      QV_ASSIGN_OR_RETURN(bool there, at_path(p, entry_status(p, &st)));
      if (there && !S_ISREG(st.st_mode)) QV_TRY(at_path(p, remove_tree(p)));
    }
  }
  QV_TRY(at_path(chunks, make_dirs(chunks)));
  return at_path(files, make_dirs(files));
}

Status clear_staging_conflicts(const fs::path& root, const std::vector<FileEntry>& files,
                               const Plan& plan) {
  const fs::path build_dir = staging_files_dir(root);
  QV_ASSIGN_OR_RETURN(bool present, at_path(build_dir, path_exists(build_dir)));
  if (!present) return {};
  // Starting from "" gives entries such as "keep/a.bin", the same form as the paths in `files`.
  return clean(build_dir, "", layout_of(files, plan));
}

}  // namespace quarvelle
