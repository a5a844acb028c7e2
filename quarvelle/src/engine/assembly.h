// File assembly: builds every staged file of a plan under
// .brackenhue/staging/files/<path> from its chunks and proves it against
// its manifest digest. It resumes: a file an earlier run finished is found
// by its digest, a partly written one keeps its longest verified prefix of
// whole chunks. Chunk files in staging/chunks are removed as soon as no
// remaining file needs them.
//
// Each chunk comes from the first source that proves it by its SHA-256: the
// staged chunk file, an intact installed file (the plan's local_chunks), or
// the store (fetch_chunk). At most one chunk and a 4 MiB write buffer are in
// memory at a time.
//
// Thread: runs on the caller's thread, which also gets the progress calls.
// The cancel flag is read at the start of each file; a file being built is
// always finished or failed first.
#ifndef QUARVELLE_ENGINE_ASSEMBLY_H_
#define QUARVELLE_ENGINE_ASSEMBLY_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/file_digest.h"
#include "quarvelle/src/engine/plan.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

// Assembles files[i] for every i in plan.stage inside staging_dir(root)/files
// (staging/chunks and staging/files exist; the caller made them). Every
// chunk of the staged files is checked (check_chunk, "{path}: bad chunk
// ...") before any is used, and two staged files may not share a path in
// any letter case. Reports Progress{Assembling, bytes done,
// plan.stage_bytes, position in stage, stage count, path}. Every finished
// file, also one found complete, gets mode 0755 (exec) or 0644.
//
// Errors: Cancelled; Io, naming the staging path it concerns ("{path}:
// {system text}"); Malformed (a bad chunk, a path that breaks the
// rules, "{path}: assembled file does not match its manifest hash");
// Untrusted "{key} does not hash to its id" when a refetched chunk is still
// wrong; the errors of fetch_chunk.
Status assemble_files(const std::filesystem::path& root, const Store& store,
                      const std::vector<FileEntry>& files, const Plan& plan,
                      const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_ASSEMBLY_H_
