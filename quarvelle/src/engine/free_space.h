// The space available to an install folder, for the free-space check of an
// update and for the host's status.
//
// Thread: any thread; no state.
#ifndef QUARVELLE_ENGINE_FREE_SPACE_H_
#define QUARVELLE_ENGINE_FREE_SPACE_H_

#include <cstdint>
#include <filesystem>
#include <functional>

#include "quarvelle/src/engine/error.h"

namespace quarvelle {

// Bytes available to unprivileged users on the volume of `path`, measured on
// the nearest of `path` and its ancestors that exists (the install folder
// may not exist yet), saturating at the largest u64. Errors: Refused
// "{path} has no existing parent folder" when none exists; Io when the
// volume cannot be queried.
Result<uint64_t> free_space(const std::filesystem::path& path);

// f_bavail * f_frsize without overflow.
uint64_t saturating_mul(uint64_t a, uint64_t b);

// How the apply step measures free space; tests inject their own.
using FreeSpaceFn = std::function<Result<uint64_t>(const std::filesystem::path&)>;

}  // namespace quarvelle

#endif  // QUARVELLE_ENGINE_FREE_SPACE_H_
