#include "quarvelle/src/engine/assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "quarvelle/src/engine/download.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

constexpr size_t kWriteBuffer = 4194304;  // assembly's write buffer (4 MiB)

// Reads up to n bytes at `offset`; fewer only at the end of the file.
Result<size_t> read_at(const UniqueFd& fd, uint64_t offset, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd.get(), dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return UpdateError::io(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// One reusable buffer for the chunk at hand, grown to the largest chunk met.
class ChunkBuffer {
 public:
  char* get(size_t n) {
    if (n > cap_) {
      buf_.reset();
      buf_ = std::make_unique_for_overwrite<char[]>(n);
      cap_ = n;
    }
    return buf_.get();
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

// Reads exactly chunk.size bytes at `offset` of `path` into `buf` and
// answers them when they hash to the chunk's id; nothing on any failure.
std::optional<std::string_view> read_proven(const std::filesystem::path& path, uint64_t offset,
                                            const Chunk& chunk, ChunkBuffer& buf) {
  Result<UniqueFd> fd = open_for_read(path);
  if (!fd.ok()) return std::nullopt;
  char* dst = buf.get(chunk.size);
  Result<size_t> n = read_at(*fd, offset, dst, chunk.size);
  if (!n.ok() || *n != chunk.size) return std::nullopt;
  std::string_view bytes(dst, chunk.size);
  if (sha256_hex(bytes) != chunk.id) return std::nullopt;
  return bytes;
}

// Writes through a 4 MiB buffer; pieces at least that large go straight
// through once the buffer is empty.
// Writes at the file's position from `offset` on. Each block handed to the
// system is also handed to the drive at once (an asynchronous write-back
// request), so that the drive writes while the next chunks are proven and
// the full flush at the end of the file finds little left to do. The
// request is only a hint: its failure is ignored, and the full flush still
// decides whether the file is on the drive.
class BufferedWriter {
 public:
  BufferedWriter(const UniqueFd& fd, uint64_t offset) : fd_(fd), offset_(offset) {}

  Status write(std::string_view bytes) {
    if (used_ + bytes.size() > kWriteBuffer) QV_TRY(flush());
    if (bytes.size() >= kWriteBuffer) return write_through(bytes);
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kWriteBuffer);
    std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }

  Status flush() {
    if (used_ == 0) return {};
    QV_TRY(write_through(std::string_view(buf_.get(), used_)));
    used_ = 0;
    return {};
  }

 private:
  Status write_through(std::string_view bytes) {
    QV_TRY(write_all(fd_, bytes));
#ifdef __linux__
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset_),
                            static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
#endif
    offset_ += bytes.size();
    return {};
  }

  const UniqueFd& fd_;
  uint64_t offset_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
};

// What pass 1 found of one staged file.
struct Resume {
  size_t kept_chunks = 0;
  uint64_t kept_bytes = 0;
  Sha256 digest;  // over the kept prefix
  bool complete = false;
};

class Assembly {
 public:
  Assembly(const std::filesystem::path& root, const Store& store,
           const std::vector<FileEntry>& files, const Plan& plan, const ProgressFn& progress,
           const CancelFlag& cancel)
      : store_(store),
        files_(files),
        plan_(plan),
        progress_(progress),
        cancel_(cancel),
        build_dir_(staging_files_dir(root)),
        chunks_dir_(staging_chunks_dir(root)) {}

  Status run() {
    QV_TRY(check_files());
    resume_.resize(plan_.stage.size());
    for (size_t pos = 0; pos < plan_.stage.size(); ++pos) QV_TRY(scan(pos));
    QV_TRY(clean_chunks_dir());
    for (size_t pos = 0; pos < plan_.stage.size(); ++pos) QV_TRY(build(pos));
    return {};
  }

 private:
  const FileEntry& file_at(size_t pos) const { return files_[plan_.stage[pos]]; }

  void report(size_t pos) {
    if (!progress_) return;
    Progress p;
    p.phase = Phase::kAssembling;
    p.done = done_;
    p.total = plan_.stage_bytes;
    p.items_done = pos;
    p.items_total = plan_.stage.size();
    p.detail = file_at(pos).path;
    progress_(std::move(p));
  }

  // The installed manifest that a repair reassembles from is not validated
  // when read back, and chunk ids become file names and sizes allocations:
  // every chunk of every staged file must have a sound shape first.
  //
  // Two staged files under one path (in any letter case, as the drive may
  // fold it) would build over each other, and the second would carry a
  // prefix digest of bytes the first has replaced: refuse them too.
  Status check_files() const {
    std::unordered_map<std::string, const std::string*> seen;  // lower-cased path -> as written
    for (size_t i : plan_.stage) {
      if (i >= files_.size()) {
        return UpdateError::malformed("the plan names file " + std::to_string(i) + " of " +
                                      std::to_string(files_.size()));
      }
      const FileEntry& f = files_[i];
      for (const Chunk& c : f.chunks) QV_TRY(check_chunk(c, f.path));
      std::string lower = f.path;
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      auto [it, fresh] = seen.emplace(std::move(lower), &f.path);
      if (!fresh) {
        return UpdateError::malformed("path rules: " + f.path + ": same path as " + *it->second +
                                      " ignoring case");
      }
    }
    return {};
  }

  // Pass 1: what an earlier run left of the file.
  Status scan(size_t pos) {
    if (is_cancelled(cancel_)) return UpdateError::cancelled();
    const FileEntry& f = file_at(pos);
    Resume& r = resume_[pos];
    QV_ASSIGN_OR_RETURN(std::filesystem::path p, safe_join(build_dir_, f.path));
    FileLen have = is_file_with_len(p);
    bool scan_prefix = have.is_file;
    if (have.is_file && have.len == f.size) {
      QV_ASSIGN_OR_RETURN(std::string digest, at_path(p, sha256_file(p, nullptr)));
      if (digest == f.sha256) {
        r.complete = true;
        r.kept_chunks = f.chunks.size();
        r.kept_bytes = f.size;
        scan_prefix = false;
        // Its mode may be wrong (a run stopped between the last write and
        // the mode change, or the flag differs from an earlier plan).
        QV_TRY(at_path(p, set_exec_mode(p, f.exec)));
      }
    }
    if (scan_prefix) {
      QV_ASSIGN_OR_RETURN(UniqueFd fd, at_path(p, open_for_read(p)));
      uint64_t offset = 0;
      for (const Chunk& c : f.chunks) {
        if (offset + c.size > have.len) break;
        char* dst = buf_.get(c.size);
        QV_ASSIGN_OR_RETURN(size_t n, at_path(p, read_at(fd, offset, dst, c.size)));
        std::string_view bytes(dst, n);
        if (n != c.size || sha256_hex(bytes) != c.id) break;
        r.digest.update(bytes);
        ++r.kept_chunks;
        offset += c.size;
      }
      r.kept_bytes = offset;
    }
    done_ += r.kept_bytes;
    report(pos);
    return {};
  }

  // Counts the chunks still to be written and removes every other entry of
  // the chunks folder (".tmp" leftovers, chunks of an older plan, chunks
  // that only served kept prefixes).
  Status clean_chunks_dir() {
    for (size_t pos = 0; pos < plan_.stage.size(); ++pos) {
      const FileEntry& f = file_at(pos);
      for (size_t k = resume_[pos].kept_chunks; k < f.chunks.size(); ++k) {
        ++uses_[f.chunks[k].id];
      }
    }
    std::vector<std::filesystem::path> stale;
    std::error_code ec;
    std::filesystem::directory_iterator it(chunks_dir_, ec);
    if (ec) return io_error_at(chunks_dir_, UpdateError::io(ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (!uses_.contains(it->path().filename().string())) stale.push_back(it->path());
    }
    if (ec) return io_error_at(chunks_dir_, UpdateError::io(ec.value()));
    for (const std::filesystem::path& p : stale) (void)remove_file(p);
    return {};
  }

  // The chunk's bytes from the first source that proves them.
  Result<std::string_view> chunk_bytes(const Chunk& c) {
    const std::filesystem::path staged = chunks_dir_ / c.id;
    FileLen have = is_file_with_len(staged);
    if (have.is_file && have.len == c.size) {
      if (auto bytes = read_proven(staged, 0, c, buf_)) return *bytes;
    }
    if (auto local = plan_.local_chunks.find(c.id); local != plan_.local_chunks.end()) {
      if (auto bytes = read_proven(local->second.file, local->second.offset, c, buf_)) {
        return *bytes;
      }
    }
    (void)remove_file_if_present(staged);
    QV_TRY(fetch_chunk(store_, c, chunks_dir_));
    QV_ASSIGN_OR_RETURN(UniqueFd fd, at_path(staged, open_for_read(staged)));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return io_error_at(staged, UpdateError::io(errno));
    char* dst = buf_.get(c.size);
    QV_ASSIGN_OR_RETURN(size_t n, at_path(staged, read_at(fd, 0, dst, c.size)));
    std::string_view bytes(dst, n);
    if (static_cast<uint64_t>(st.st_size) != c.size || n != c.size || sha256_hex(bytes) != c.id) {
      return UpdateError::untrusted(chunk_store_key(c) + " does not hash to its id");
    }
    return bytes;
  }

  // Pass 2: writes the chunks after the kept prefix and proves the file.
  Status build(size_t pos) {
    if (is_cancelled(cancel_)) return UpdateError::cancelled();
    Resume& r = resume_[pos];
    if (r.complete) return {};
    const FileEntry& f = file_at(pos);
    QV_ASSIGN_OR_RETURN(std::filesystem::path p, safe_join(build_dir_, f.path));
    QV_TRY(at_path(p.parent_path(), make_dirs(p.parent_path())));
    QV_ASSIGN_OR_RETURN(UniqueFd fd, at_path(p, open_for_write(p, OpenMode::kKeep)));
    QV_TRY(at_path(p, set_length(fd, r.kept_bytes)));
    QV_TRY(at_path(p, seek_to(fd, r.kept_bytes)));
    BufferedWriter out(fd, r.kept_bytes);
    for (size_t k = r.kept_chunks; k < f.chunks.size(); ++k) {
      const Chunk& c = f.chunks[k];
      QV_ASSIGN_OR_RETURN(std::string_view bytes, chunk_bytes(c));
      QV_TRY(at_path(p, out.write(bytes)));
      r.digest.update(bytes);
      done_ += c.size;
      report(pos);
      auto use = uses_.find(c.id);
      if (use != uses_.end() && --use->second == 0) {
        (void)remove_file_if_present(chunks_dir_ / c.id);
      }
    }
    QV_TRY(at_path(p, out.flush()));
    QV_TRY(at_path(p, full_flush(fd)));
    QV_TRY(at_path(p, fd.close()));
    if (r.digest.finish_hex() != f.sha256) {
      return UpdateError::malformed(f.path + ": assembled file does not match its manifest hash");
    }
    return at_path(p, set_exec_mode(p, f.exec));
  }

  const Store& store_;
  const std::vector<FileEntry>& files_;
  const Plan& plan_;
  const ProgressFn& progress_;
  const CancelFlag& cancel_;
  const std::filesystem::path build_dir_;
  const std::filesystem::path chunks_dir_;

  std::vector<Resume> resume_;                           // per position in plan_.stage
  std::unordered_map<std::string_view, uint64_t> uses_;  // chunk id -> writes still to come
  uint64_t done_ = 0;                                    // bytes kept or written so far
  ChunkBuffer buf_;
};

}  // namespace

Status assemble_files(const std::filesystem::path& root, const Store& store,
                      const std::vector<FileEntry>& files, const Plan& plan,
                      const ProgressFn& progress, const CancelFlag& cancel) {
  try {
    return Assembly(root, store, files, plan, progress, cancel).run();
  } catch (const std::bad_alloc&) {
    return UpdateError::io(ENOMEM);
  }
}

}  // namespace quarvelle
