#include "launcher/src/main/repair_mark.h"

#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/json_writer.h"

namespace launcher {

namespace fs = std::filesystem;

std::string repair_mark_json(const quarvelle::Installed& installed) {
  quarvelle::JsonWriter w;
  w.begin_object();
  w.key("buildId");
  w.string_value(installed.build_id);
  w.key("manifestSha256");
  w.string_value(installed.manifest_sha256);
  w.end_object();
  return w.take();
}

quarvelle::Status mark_repair_unfinished(const fs::path& root,
                                         const quarvelle::Installed& installed) {
  return quarvelle::write_state_file(root, quarvelle::StateFile::kRepair,
                                     repair_mark_json(installed));
}

quarvelle::Status clear_repair_unfinished(const fs::path& root) {
  return quarvelle::remove_state_file(root, quarvelle::StateFile::kRepair);
}

bool repair_unfinished(const fs::path& root, const quarvelle::Installed& installed) {
  const std::string want = repair_mark_json(installed);
  // Read as every state file is (never through a link, never blocking on
  // a FIFO: the status answers on the window's thread), and no more of it
  // than the note this build would have.
  auto got = quarvelle::read_state_file(root, quarvelle::StateFile::kRepair, want.size());
  return got.ok() && got->has_value() && **got == want;
}

}  // namespace launcher
