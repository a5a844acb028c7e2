// File assembly: builds every staged file of a plan under
// .brackenhue/staging/files/<path> from its chunks and proves it against
// its manifest digest. It resumes: a file an earlier run finished is found
// by its digest, a partly written one keeps its longest verified prefix of
// whole chunks. Chunk files in staging/chunks are removed as soon as no
// remaining file needs them.
//
// Each chunk comes from the first source that proves it by its SHA-256: the
// staged chunk file, an intact installed file (the plan's local_chunks), or
// the store (fetch_chunk, one chunk at a time).
//
// Threads: different files are built at once on up to `workers` threads
// (the download's count), which all end before assemble_files returns; each
// holds at most one chunk and a 4 MiB write buffer. How many build at once
// also depends on the drive's room (see assemble_files). The work goes in three
// passes over the stage list, each taking the files in stage order: the
// resume scan, the building, and a last pass that fully flushes every
// staged file to the drive, so that all of them are on the drive when it
// answers success. The cancel flag is read before each file of the scan and
// of the building is taken; a file being built is always finished or failed
// first, and the flush pass does not look at the flag.
#ifndef QUARVELLE_ENGINE_ASSEMBLY_H_
#define QUARVELLE_ENGINE_ASSEMBLY_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/plan.h"
#include "quarvelle/src/engine/progress.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/records.h"

namespace quarvelle {

// A `spare` for assemble_files with room for every worker.
inline constexpr uint64_t kAmpleSpace = UINT64_MAX;

// Assembles files[i] for every i in plan.stage inside staging_dir(root)/files
// (staging/chunks and staging/files exist; the caller made them). Every
// chunk of the staged files is checked (check_chunk, "{path}: bad chunk
// ...") before any is used, and two staged files may not share a path in
// any letter case. Every finished file, also one found complete, gets mode
// 0755 (exec) or 0644.
//
// Progress{Assembling, bytes done, plan.stage_bytes, files passed, stage
// count, path}: one report per file scanned, then one per chunk written.
// Bytes done start with the kept prefixes and end at plan.stage_bytes.
// Files passed counts, in the scan, the files scanned before this report
// and, in the building, the files all of whose bytes were written before
// it; with one worker that is the file's position in the stage list. The
// reports are made one at a time (under a lock that is also held during
// the call), from the worker threads, so neither count ever goes back.
//
// Space: the plan's need_bytes is the peak of one file after another, each
// chunk file removed right after its last use. Building on several workers
// takes more: each may hold a written chunk whose file is not yet removed,
// and the thread that removes them may fall up to 32 MiB behind. `spare` is
// the free space beyond what the plan still counts on when the assembly
// starts; the building runs on as many workers (up to `workers`) as it has
// room for, and without room for even one with the remover, on one worker
// that removes each chunk file itself, which keeps to the plan's peak.
// kAmpleSpace: room for all.
//
// Errors: the first one any worker met (no file is taken after it), else
// Cancelled. Io, naming the staging path it concerns ("{path}: {system
// text}"); Malformed (a bad chunk, a path that breaks the rules, "{path}:
// assembled file does not match its manifest hash"); Untrusted "{key} does
// not hash to its id" when a refetched chunk is still wrong; the errors of
// fetch_chunk.
Status assemble_files(const std::filesystem::path& root, const Store& store,
                      const std::vector<FileEntry>& files, const Plan& plan, uint64_t workers,
                      uint64_t spare, const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_ASSEMBLY_H_
