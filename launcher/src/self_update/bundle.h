// The launcher bundle on Linux and how a new one takes the place of the
// running one.
//
// A bundle is one folder holding the launcher executable
// (kLauncherExecutableName), a VERSION file with the launcher's version and
// whatever ships beside them (the fonts' licence texts). The running bundle
// is the folder of the running executable. A package is a gzip-compressed
// POSIX tar archive whose entries all lie in one top folder: the bundle.
//
// Unpacking writes only below the destination folder: every entry must be a
// relative path of plain names (no "/" at the start, no "." or ".." part,
// all under the one top folder, no deeper than UnpackLimits::max_depth);
// only files, folders and symbolic links are allowed (no hard links,
// devices, FIFOs or sockets); a link must be relative and may only climb
// ("..") at its start, never above the bundle; nothing is written through a
// link; a name may appear once. Setuid, setgid and sticky bits are dropped,
// and so are the group's and others' write bits whatever the process's
// file-mode mask, so that nobody but the owner can change the launcher. The
// bytes and entries written are bounded (UnpackLimits). Every file and
// folder written is flushed to the drive before the unpacking reports
// success. Names are the bytes of the archive's headers (UTF-8), whatever
// the process's locale, so a package unpacks the same for every player. The
// names and libarchive's texts in an error are cut and escaped
// (shown_value).
//
// Thread: each call works on its own folders; nothing is shared.
#ifndef LAUNCHER_SELFUPDATE_BUNDLE_H_
#define LAUNCHER_SELFUPDATE_BUNDLE_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/result.h"
#include "quarvelle/src/engine/semver.h"

namespace launcher {

inline constexpr std::string_view kLauncherExecutableName = "brackenhue";
inline constexpr std::string_view kBundleVersionFile = "VERSION";

struct UnpackLimits {
  uint64_t max_bytes = uint64_t{2} << 30;  // the files' bytes, all together
  uint64_t max_entries = 65536;
  // How deep an entry may lie below the top folder ("a/b" is 2): the
  // bundle lies one level inside a work folder, whose removal goes no
  // deeper than kMaxTreeDepth, so nothing unpacked is left for good.
  size_t max_depth = quarvelle::kMaxTreeDepth - 1;
};

using BundleResult = quarvelle::Expected<void, std::string>;

// Whether `dir` is a launcher bundle: a folder (links followed) holding the
// executable (a regular file, not a link, that its owner may run) and
// VERSION (a regular file). Error: "{dir} is not a launcher bundle: {why}".
BundleResult check_bundle(const std::filesystem::path& dir);

// Unpacks the package `package` (its bytes, e.g. the very mapping whose
// signature was checked) into `dest`, an empty folder: the top folder's
// contents become `dest`'s. Stops before the next entry once `cancel` (may
// be null) reads true. Error: "The launcher update package cannot be
// unpacked: {why}"; `dest` may then hold part of the package, which the
// caller removes.
BundleResult unpack_bundle(std::string_view package, const std::filesystem::path& dest,
                           const UnpackLimits& limits = {},
                           const std::atomic<bool>* cancel = nullptr);

// The version that the bundle `dir` names in its VERSION file: one semantic
// version, with or without a line feed after it. Error: why the file holds
// none (the caller names the file as its reader knows it).
quarvelle::Expected<quarvelle::SemVer, std::string> read_bundle_version(
    const std::filesystem::path& dir);

// Exchanges two paths in one step; answers 0 or the system's error number.
using ExchangeFn =
    std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)>;

// renameat2 with RENAME_EXCHANGE: both paths stay valid throughout.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts the folder `fresh` in the place of `running` with one `exchange` (so
// that `fresh` then names the old bundle) and flushes `running`'s parent
// folder. Both must lie on one file system. Error: "The new launcher could
// not be put in place: {why}"; `running` is then as it was (an exchange
// whose flush failed is exchanged back, and so is one that took another
// folder than the one `running` named before it: "{running} was replaced
// by another program during the update").
BundleResult swap_bundle(const std::filesystem::path& running, const std::filesystem::path& fresh,
                         const ExchangeFn& exchange = exchange_paths);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_BUNDLE_H_
