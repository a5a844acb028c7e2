#include "launcher/src/self_update/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "launcher/src/self_update/update_feed.h"
#include "launcher/src/self_update/utf8_locale.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/format/escape.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::unexpected;
using quarvelle::UniqueFd;

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReadPtr = std::unique_ptr<archive, ArchiveReadFree>;

constexpr size_t kCopyBuffer = 1 << 16;

BundleResult unpack_failure(const std::string& why) {
  return unexpected("The launcher update package cannot be unpacked: " + why);
}

// Entry names and libarchive's texts come from the package: a message shows
// them cut and escaped.

// libarchive's own text of its last failure, or `fallback`.
std::string archive_text(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? quarvelle::shown_value(text) : fallback;
}

// An entry's name between backticks.
std::string ticked(std::string_view name) { return "`" + quarvelle::shown_escaped(name) + "`"; }

std::string os_text(const std::string& what, int err) {
  return quarvelle::shown_value(what) + ": " + quarvelle::os_error_text(err);
}

// The same for a path of the player's drive, shown as every path is.
std::string path_text(const fs::path& path, int err) {
  return quarvelle::shown_path(path) + ": " + quarvelle::os_error_text(err);
}

// Why the entry `shown` could not be created: its name came before, or the
// system's reason `err`.
BundleResult create_failure(const std::string& shown, int err) {
  return unpack_failure(err == EEXIST ? ticked(shown) + " appears twice" : os_text(shown, err));
}

// The parts of an entry's path, or why it is refused.
quarvelle::Expected<std::vector<std::string>, std::string> split_entry_path(std::string_view path) {
  if (path.empty()) return unexpected(std::string("an entry has no name"));
  if (path.front() == '/') return unexpected(ticked(path) + " is an absolute path");
  std::string_view rest = path;
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder's trailing slash
  std::vector<std::string> parts;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return unexpected(ticked(path) + " is not a plain relative path");
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// A link target that stays inside the bundle when the link lies `depth`
// folders below the bundle's top: relative, climbing only at its start and
// no higher than the top, then plain names.
bool link_stays_inside(std::string_view target, size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  size_t climbs = 0;
  bool named = false;
  while (!target.empty()) {
    size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (named || ++climbs > depth) return false;
    } else if (part.empty() || part == ".") {
      return false;
    } else {
      named = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
    if (target.empty()) return false;  // a trailing slash
  }
  return true;
}

// Opens the folder `name` inside `parent` without following a link,
// creating it (mode 0755 less the mask) when it is missing.
quarvelle::Expected<UniqueFd, std::string> open_or_make_dir(int parent, const std::string& name,
                                                            const std::string& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ENOTDIR || errno == ELOOP) {
      return unexpected(ticked(shown) + " is not a folder (an entry would be written through it)");
    }
    if (errno != ENOENT) return unexpected(os_text(shown, errno));
    if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return unexpected(os_text(shown, errno));
    }
  }
  return unexpected(os_text(shown, ENOENT));
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

class Unpacker {
 public:
  Unpacker(UniqueFd dest, const UnpackLimits& limits) : dest_(std::move(dest)), limits_(limits) {
    dirs_.insert("");
  }

  BundleResult entry(archive* a, archive_entry* e) {
    if (++entries_ > limits_.max_entries) {
      return unpack_failure("more than " + std::to_string(limits_.max_entries) + " entries");
    }
    const char* raw_path = archive_entry_pathname(e);
    if (!raw_path) return unpack_failure("an entry's name cannot be read");
    auto parts = split_entry_path(raw_path);
    if (!parts.ok()) return unpack_failure(parts.error());
    const std::string shown = raw_path;
    if (top_.empty()) top_ = parts->front();
    if (parts->front() != top_) {
      return unpack_failure(ticked(shown) + " is outside the package's one top folder " +
                            ticked(top_));
    }
    if (parts->size() - 1 > limits_.max_depth) {
      return unpack_failure(ticked(shown) + " lies more than " + std::to_string(limits_.max_depth) +
                            " levels deep in the bundle");
    }
    if (archive_entry_hardlink(e)) return unpack_failure(ticked(shown) + " is a hard link");
    const mode_t type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return unpack_failure(ticked(shown) + " is not a file, a folder or a link");
    }
    parts->erase(parts->begin());  // the top folder is `dest` itself
    if (parts->empty()) {
      if (type != AE_IFDIR)
        return unpack_failure("the top entry " + ticked(shown) + " is not a folder");
      return {};
    }

    // The folder the entry goes in, reached without following links.
    UniqueFd parent;
    int parent_fd = dest_.get();
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
      auto next = open_or_make_dir(parent_fd, (*parts)[i], top_ + "/" + joined(*parts, i + 1));
      if (!next.ok()) return unpack_failure(next.error());
      parent = std::move(next).value();
      parent_fd = parent.get();
      dirs_.insert(joined(*parts, i + 1));
    }
    const std::string& name = parts->back();
    // Only the owner may change the bundle, whatever the file-mode mask.
    const mode_t mode = archive_entry_perm(e) & 0755;

    if (type == AE_IFDIR) {
      // Folders stay open to their owner, so that the old bundle can be
      // removed later.
      if (mkdirat(parent_fd, name.c_str(), mode | 0700) != 0) {
        struct stat st;
        if (errno != EEXIST || fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          return create_failure(shown, errno);
        }
      }
      dirs_.insert(joined(*parts, parts->size()));
      return {};
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !link_stays_inside(target, parts->size() - 1)) {
        return unpack_failure("the link " + ticked(shown) + " points outside the bundle");
      }
      if (symlinkat(target, parent_fd, name.c_str()) != 0) {
        return create_failure(shown, errno);
      }
      return {};
    }
    return write_file(a, parent_fd, name, mode, shown,
                      archive_entry_size_is_set(e) ? archive_entry_size(e) : 0);
  }

  // Flushes every folder written to, deepest last is fine: each holds its
  // own entries.
  BundleResult flush_folders() {
    for (const std::string& dir : dirs_) {
      int fd = dir.empty() ? dup(dest_.get())
                           : openat(dest_.get(), dir.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return unpack_failure(os_text(top_ + "/" + dir, errno));
      UniqueFd owned(fd);
      if (fsync(fd) != 0) return unpack_failure(os_text(top_ + "/" + dir, errno));
    }
    return {};
  }

  bool empty() const { return top_.empty(); }

 private:
  BundleResult write_file(archive* a, int parent_fd, const std::string& name, mode_t mode,
                          const std::string& shown, la_int64_t declared) {
    // A file whose header already passes the limit is refused before a byte
    // of it is written (a small package may claim gigabytes of zeros); the
    // count below holds a header that says less than follows.
    if (declared > 0 && static_cast<uint64_t>(declared) > limits_.max_bytes - bytes_) {
      return too_many_bytes();
    }
    int raw =
        openat(parent_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw < 0) {
      return create_failure(shown, errno);
    }
    UniqueFd fd(raw);
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer.get(), kCopyBuffer);
      if (n < 0) return unpack_failure(archive_text(a, "a read error"));
      if (n == 0) break;
      bytes_ += static_cast<uint64_t>(n);
      if (bytes_ > limits_.max_bytes) return too_many_bytes();
      auto written =
          quarvelle::write_all(fd, std::string_view(buffer.get(), static_cast<size_t>(n)));
      if (!written.ok())
        return unpack_failure(quarvelle::shown_value(shown) + ": " + written.error().text());
    }
    if (fsync(fd.get()) != 0) return unpack_failure(os_text(shown, errno));
    auto closed = fd.close();
    if (!closed.ok())
      return unpack_failure(quarvelle::shown_value(shown) + ": " + closed.error().text());
    return {};
  }

  BundleResult too_many_bytes() const {
    return unpack_failure("its files hold more than " + std::to_string(limits_.max_bytes) +
                          " bytes");
  }

  UniqueFd dest_;
  const UnpackLimits limits_;
  std::string top_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
  std::set<std::string> dirs_;  // relative to dest_; "" is dest_ itself
};

}  // namespace

BundleResult check_bundle(const fs::path& dir) {
  auto fail = [&](const std::string& why) {
    return unexpected(dir.string() + " is not a launcher bundle: " + why);
  };
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return fail(quarvelle::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder");
  const fs::path exe = dir / kLauncherExecutableName;
  if (lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail("it has no executable file " + std::string(kLauncherExecutableName));
  }
  const fs::path version = dir / kBundleVersionFile;
  if (lstat(version.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("it has no " + std::string(kBundleVersionFile) + " file");
  }
  return {};
}

BundleResult unpack_bundle(std::string_view package, const fs::path& dest,
                           const UnpackLimits& limits, const std::atomic<bool>* cancel) {
  int raw = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return unpack_failure(path_text(dest, errno));
  Unpacker unpacker{UniqueFd(raw), limits};
  // The names in a package's headers are UTF-8 (a pax archive's always
  // are): read under the UTF-8 locale they come through as those bytes,
  // the same for every player. Set before the reader, which converts with
  // the locale of its first use.
  ThreadUtf8Locale names;
  if (!names.ok()) return unpack_failure("names cannot be read as UTF-8 here (no C.UTF-8 locale)");

  ArchiveReadPtr a(archive_read_new());
  if (!a) return unpack_failure("no memory for the archive reader");
  // Exactly the package format: gzip around a tar archive.
  if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return unpack_failure(archive_text(a.get(), "it cannot be opened"));
  }
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return unpack_failure("it is not gzip-compressed");
  }
  for (;;) {
    if (cancel && cancel->load()) return unpack_failure("the unpacking was stopped");
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return unpack_failure(archive_text(a.get(), "a damaged entry"));
    }
    BundleResult done = unpacker.entry(a.get(), e);
    if (!done.ok()) return done;
  }
  if (unpacker.empty()) return unpack_failure("it holds no bundle");
  return unpacker.flush_folders();
}

quarvelle::Expected<quarvelle::SemVer, std::string> read_bundle_version(const fs::path& dir) {
  const fs::path path = dir / kBundleVersionFile;
  int raw = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return unexpected(quarvelle::os_error_text(errno));
  UniqueFd fd(raw);
  // A version is one short line; more is not a VERSION file.
  char buffer[kMaxVersionText + 2];
  size_t size = 0;
  while (size < sizeof buffer) {
    ssize_t n = read(fd.get(), buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(quarvelle::os_error_text(errno));
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  std::string_view text(buffer, size);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() > kMaxVersionText) {
    return unexpected(std::string("it is longer than one version"));
  }
  auto version = quarvelle::SemVer::parse(text);
  if (!version.ok()) return unexpected(version.error());
  return std::move(version).value();
}

int exchange_paths(const fs::path& a, const fs::path& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

BundleResult swap_bundle(const fs::path& running, const fs::path& fresh,
                         const ExchangeFn& exchange) {
  auto fail = [](const std::string& why) {
    return unexpected("The new launcher could not be put in place: " + why);
  };
  const fs::path parent = running.parent_path();
  // What `running` names before the exchange must be what `fresh` names
  // after it. Where others may rename entries beside the bundle, one of
  // them could give another folder of the player's the bundle's name
  // meanwhile: the exchange would take that folder in place of the old
  // bundle, to be removed with it.
  UniqueFd old_bundle(open(running.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!old_bundle.valid()) return fail(path_text(running, errno));
  if (int err = exchange(fresh, running)) {
    if (err == EINVAL || err == ENOSYS) {
      return fail("the drive of " + quarvelle::shown_path(parent) +
                  " cannot exchange two folders in one step (" + quarvelle::os_error_text(err) +
                  ")");
    }
    return fail(quarvelle::os_error_text(err));
  }
  auto took = quarvelle::names_same_file(old_bundle, UniqueFd(), fresh, false);
  if (!took.ok() || !*took) {
    int undo = exchange(fresh, running);
    return fail(
        quarvelle::shown_path(running) + " was replaced by another program during the update" +
        (undo == 0
             ? std::string()
             : "; what it put there could not be put back: " + quarvelle::os_error_text(undo)));
  }
  int raw = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = raw < 0 ? errno : 0;
  if (raw >= 0) {
    UniqueFd fd(raw);
    if (fsync(raw) != 0) err = errno;
  }
  if (err != 0) {
    // Unsaved, the exchange could be lost or half kept: undo it.
    int undo = exchange(fresh, running);
    return fail("the folder " + parent.string() +
                " could not be saved to the drive: " + quarvelle::os_error_text(err) +
                (undo == 0 ? std::string()
                           : "; the old launcher could not be put back either: " +
                                 quarvelle::os_error_text(undo)));
  }
  return {};
}

}  // namespace launcher
