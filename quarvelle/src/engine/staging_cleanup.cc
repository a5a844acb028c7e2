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
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names, at_path(dir, list_dir(dir)));
  for (const std::string& name : names) {
    const fs::path p = dir / name;
    const std::string entry = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    QV_ASSIGN_OR_RETURN(bool present, at_path(p, entry_status(p, &st)));
    if (!present) continue;
    if (S_ISREG(st.st_mode) && layout.files.contains(entry)) continue;
    if (S_ISDIR(st.st_mode) && layout.folders.contains(entry)) {
      QV_TRY(clean(p, entry, layout));
      continue;
    }
    QV_TRY(at_path(p, remove_tree(p)));
  }
  return {};
}

}  // namespace

Status clear_staging_conflicts(const fs::path& root, const std::vector<FileEntry>& files,
                               const Plan& plan) {
  const fs::path build_dir = staging_files_dir(root);
  QV_ASSIGN_OR_RETURN(bool present, at_path(build_dir, path_exists(build_dir)));
  if (!present) return {};
  return clean(build_dir, "", layout_of(files, plan));
}

}  // namespace quarvelle
