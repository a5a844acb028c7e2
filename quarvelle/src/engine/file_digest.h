// The SHA-256 of a file on the drive, read in 8 MiB blocks: the assembly
// proves staged files with it, verify the installed ones, and the journal
// replay the files an earlier run moved into place.
//
// Thread: a pure function of the file; callable from any thread.
#ifndef QUARVELLE_ENGINE_FILE_DIGEST_H_
#define QUARVELLE_ENGINE_FILE_DIGEST_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "quarvelle/src/engine/error.h"

namespace quarvelle {

// The SHA-256 of a file as 64 lower-case hex digits, read in 8 MiB blocks.
// `progress` (may be empty) gets the bytes read so far at most once per
// 64 MiB and once more at the end, also for an empty file. Errors: Io.
Result<std::string> sha256_file(const std::filesystem::path& path,
                                const std::function<void(uint64_t)>& progress);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_FILE_DIGEST_H_
