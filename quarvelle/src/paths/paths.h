// Path rules: every relative path from outside (a manifest, a journal, a
// store key) passes these rules before any file is touched, so that it stays
// inside the install folder, stays portable, and never reaches the
// launcher's own `.brackenhue` folder. Also the validation of a whole
// manifest against the pointer that named it.
//
// Thread: pure functions.
#ifndef QUARVELLE_PATHS_PATHS_H_
#define QUARVELLE_PATHS_PATHS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

// Longest relative path accepted, in bytes.
inline constexpr size_t kMaxPathBytes = 240;
// Largest raw chunk (16 MiB).
inline constexpr uint64_t kMaxChunkSize = 16777216;

// The text of the first rule `path` breaks, or nothing.
std::optional<std::string> check_relative_path(std::string_view path);

// True for "con", "prn", "aux", "nul", "com1".."com9", "lpt1".."lpt9"
// (the caller lower-cases the name first).
bool is_reserved_device_name(std::string_view name);

// root / each segment of `rel`, or Malformed "{rel}: {rule}".
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view rel);

// True when some file's path equals `launch_path` or begins with it and "/".
bool launch_target_present(const std::vector<FileEntry>& files, std::string_view launch_path);

// Checks a manifest fetched from the store; Malformed with the first problem.
Status validate_manifest(const Manifest& manifest, std::string_view expected_build_id);

}  // namespace quarvelle

#endif  // QUARVELLE_PATHS_PATHS_H_
