#include "quarvelle/src/engine/assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quarvelle/src/engine/download.h"
#include "quarvelle/src/engine/file_digest.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/engine/workers.h"
#include "quarvelle/src/keys/digest.h"
#include "quarvelle/src/paths/paths.h"

namespace quarvelle {
namespace {

constexpr size_t kWriteBuffer = 4194304;  // assembly's write buffer (4 MiB)
constexpr const char* kWorkerFailed = "file assembly failed";
// How far the chunk remover may fall behind the workers, in chunk bytes.
constexpr uint64_t kMaxRemovalLag = 33554432;  // 32 MiB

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

// Writes through the worker's 4 MiB buffer (made at its first use); pieces
// at least that large go straight through once the buffer is empty.
// Writes at the file's position from `offset` on. Each block handed to the
// system is also handed to the drive at once (an asynchronous write-back
// request), so that the drive writes while the next chunks are proven and
// the full flush after the last file finds little left to do. The request
// is only a hint: its failure is ignored, and the full flush still decides
// whether the file is on the drive.
class BufferedWriter {
 public:
  BufferedWriter(const UniqueFd& fd, uint64_t offset, std::unique_ptr<char[]>& buf)
      : fd_(fd), offset_(offset), buf_(buf) {}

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
  std::unique_ptr<char[]>& buf_;
  size_t used_ = 0;
};

// Removes staged chunk files after their last use on a thread of its own,
// in the order they are handed over: on a busy drive an unlink waits for
// the file system's journal, and the workers would wait with it. The plan
// counts on each chunk file going at its last use, so the remover may fall
// behind by at most kMaxRemovalLag bytes (the assembly starts it only with
// that much room to spare); past that, and when its thread is not started
// or cannot be, the worker removes the file itself. Failures are ignored,
// as the next run's clean-up removes what is left.
//
// Thread: hand_over from any thread; finish (or the destructor) on the
// thread that made it, which then waits until every file handed over is
// gone.
class ChunkRemover {
 public:
  explicit ChunkRemover(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ChunkRemover(const ChunkRemover&) = delete;
  ChunkRemover& operator=(const ChunkRemover&) = delete;
  ~ChunkRemover() { finish(); }

  void start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without the thread every file is removed by the worker that hands it over.
    }
  }

  void hand_over(std::string_view id, uint64_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (thread_.joinable() && !closing_ && lag_ + size <= kMaxRemovalLag) {
        queue_.emplace_back(id, size);
        lag_ += size;
        wake_.notify_one();
        return;
      }
    }
    (void)remove_file_if_present(dir_ / id);
  }

  // Removes what is still queued and ends the thread.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, and nothing left
      auto [id, size] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (void)remove_file_if_present(dir_ / id);
      lock.lock();
      lag_ -= size;
    }
  }

  const std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string_view, uint64_t>> queue_;  // guarded by mu_; ids in the manifest
  uint64_t lag_ = 0;      // guarded by mu_: bytes handed over and not yet removed
  bool closing_ = false;  // guarded by mu_
  std::thread thread_;    // started and joined by the owner's thread
};

// What pass 1 found of one staged file.
struct Resume {
  size_t kept_chunks = 0;
  uint64_t kept_bytes = 0;
  Sha256 digest;  // over the kept prefix
  bool complete = false;
};

// What one worker keeps from file to file.
struct WorkerBuffers {
  ChunkBuffer chunk;              // the chunk at hand
  std::unique_ptr<char[]> write;  // the write buffer
};

// The work runs in passes over the stage list: the resume scan, then (after
// the clean-up of the chunks folder) the building, then the flush. In each
// pass the workers take the files in stage order, one at a time, and each
// file is worked on by one worker only; a pass ends when every worker has.
class Assembly {
 public:
  Assembly(const std::filesystem::path& root, const Store& store,
           const std::vector<FileEntry>& files, const Plan& plan, uint64_t workers, uint64_t spare,
           const ProgressFn& progress, const CancelFlag& cancel)
      : store_(store),
        files_(files),
        plan_(plan),
        workers_(workers == 0 ? 1 : workers),
        spare_(spare),
        progress_(progress),
        cancel_(cancel),
        build_dir_(staging_files_dir(root)),
        chunks_dir_(staging_chunks_dir(root)),
        remover_(chunks_dir_) {}

  Status run() {
    QV_TRY(check_files());
    resume_.resize(plan_.stage.size());
    QV_TRY(each_file(&Assembly::scan, workers_, /*stop_on_cancel=*/true));
    QV_TRY(clean_chunks_dir());
    files_done_ = 0;  // no worker runs between the passes
    const uint64_t builders = builders_with_room();
    if (builders > 0) remover_.start();
    QV_TRY(each_file(&Assembly::build, std::max<uint64_t>(builders, 1), /*stop_on_cancel=*/true));
    // Every file is written; flushing them all at once lets the drive take
    // them in one stretch, with the write-back the building already started.
    // The chunk files still queued for removal go meanwhile.
    QV_TRY(each_file(&Assembly::flush, workers_, /*stop_on_cancel=*/false));
    remover_.finish();
    return {};
  }

 private:
  using Step = Status (Assembly::*)(size_t pos, WorkerBuffers& buffers);

  const FileEntry& file_at(size_t pos) const { return files_[plan_.stage[pos]]; }

  // Runs `step` for every position of the stage list on up to `workers`
  // threads. With `stop_on_cancel` the flag is read before each file is
  // taken, and a set flag ends the pass with Cancelled once the files
  // already taken are done. The first error wins; no file is taken after it.
  Status each_file(Step step, uint64_t workers, bool stop_on_cancel) {
    const uint64_t threads = std::min<uint64_t>(workers, plan_.stage.size());
    if (threads == 0) return {};
    next_ = 0;
    cancelled_ = false;
    FirstError errors;
    auto work = [&] {
      WorkerBuffers buffers;
      for (;;) {
        if (errors.failed()) return;
        std::optional<size_t> pos = take(stop_on_cancel);
        if (!pos) return;
        Status st = (this->*step)(*pos, buffers);
        if (!st.ok()) {
          errors.record(std::move(st).error());
          return;
        }
      }
    };
    run_workers(threads, work, errors, kWorkerFailed);
    if (std::optional<UpdateError> error = errors.get()) return std::move(*error);
    std::lock_guard<std::mutex> lock(queue_mu_);
    if (cancelled_) return UpdateError::cancelled();
    return {};
  }

  // The next position to work on; nothing when all are taken or the cancel
  // flag stops the pass.
  std::optional<size_t> take(bool stop_on_cancel) {
    std::lock_guard<std::mutex> lock(queue_mu_);
    if (next_ == plan_.stage.size()) return std::nullopt;
    if (stop_on_cancel && is_cancelled(cancel_)) {
      cancelled_ = true;
      return std::nullopt;
    }
    return next_++;
  }

  // Progress. Reports are made one at a time under progress_mu_, so that
  // done and itemsDone never go back, whichever worker reports.
  void report_locked(size_t pos) {
    if (!progress_) return;
    Progress p;
    p.phase = Phase::kAssembling;
    p.done = done_;
    p.total = plan_.stage_bytes;
    p.items_done = files_done_;
    p.items_total = plan_.stage.size();
    p.detail = file_at(pos).path;
    progress_(std::move(p));
  }

  // Pass 1: the file's kept bytes are done; it is the file at hand, then
  // one more file is scanned.
  void scanned(size_t pos, uint64_t kept_bytes) {
    std::lock_guard<std::mutex> lock(progress_mu_);
    done_ += kept_bytes;
    report_locked(pos);
    ++files_done_;
  }

  // Pass 2: one chunk of the file is written; after its last one the file
  // counts as written.
  void wrote(size_t pos, uint64_t bytes, bool last) {
    std::lock_guard<std::mutex> lock(progress_mu_);
    done_ += bytes;
    report_locked(pos);
    if (last) ++files_done_;
  }

  // Pass 2: a file with nothing to write counts as written without a report.
  void passed() {
    std::lock_guard<std::mutex> lock(progress_mu_);
    ++files_done_;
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
  Status scan(size_t pos, WorkerBuffers& buffers) {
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
        char* dst = buffers.chunk.get(c.size);
        QV_ASSIGN_OR_RETURN(size_t n, at_path(p, read_at(fd, offset, dst, c.size)));
        std::string_view bytes(dst, n);
        if (n != c.size || sha256_hex(bytes) != c.id) break;
        r.digest.update(bytes);
        ++r.kept_chunks;
        offset += c.size;
      }
      r.kept_bytes = offset;
    }
    scanned(pos, r.kept_bytes);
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
    QV_ASSIGN_OR_RETURN(std::vector<std::string> names,
                        at_path(chunks_dir_, list_dir(chunks_dir_)));
    for (const std::string& name : names) {
      if (!uses_.contains(name)) (void)remove_file(chunks_dir_ / name);
    }
    return {};
  }

  // How many workers may build at once within spare_ (set after the
  // clean-up counted the chunks still to be written): each may hold one
  // written chunk whose file is still there, besides what the remover has
  // yet to remove. 0: not even one with the remover; one worker then
  // removes each chunk file itself right after its last use, in stage
  // order, as the plan's peak assumes.
  uint64_t builders_with_room() const {
    uint64_t largest = 0;
    for (size_t pos = 0; pos < plan_.stage.size(); ++pos) {
      const FileEntry& f = file_at(pos);
      for (size_t k = resume_[pos].kept_chunks; k < f.chunks.size(); ++k) {
        largest = std::max(largest, f.chunks[k].size);
      }
    }
    if (largest == 0) return workers_;  // nothing to write
    if (spare_ < kMaxRemovalLag + largest) return 0;
    return std::min(workers_, (spare_ - kMaxRemovalLag) / largest);
  }

  // The chunk's bytes from the first source that proves them.
  Result<std::string_view> chunk_bytes(const Chunk& c, ChunkBuffer& buf) {
    const std::filesystem::path staged = chunks_dir_ / c.id;
    if (auto bytes = staged_bytes(staged, c, buf)) return *bytes;
    if (auto local = plan_.local_chunks.find(c.id); local != plan_.local_chunks.end()) {
      if (auto bytes = read_proven(local->second.file, local->second.offset, c, buf)) {
        return *bytes;
      }
    }
    return refetch(c, buf);
  }

  static std::optional<std::string_view> staged_bytes(const std::filesystem::path& staged,
                                                      const Chunk& c, ChunkBuffer& buf) {
    FileLen have = is_file_with_len(staged);
    if (!have.is_file || have.len != c.size) return std::nullopt;
    return read_proven(staged, 0, c, buf);
  }

  // The last source, the store, for one chunk at a time: two workers that
  // need one chunk again must not remove and write its file under each
  // other, and the second one takes what the first fetched.
  Result<std::string_view> refetch(const Chunk& c, ChunkBuffer& buf) {
    std::lock_guard<std::mutex> lock(refetch_mu_);
    const std::filesystem::path staged = chunks_dir_ / c.id;
    if (refetched_.contains(c.id)) {
      if (auto bytes = staged_bytes(staged, c, buf)) return *bytes;
    }
    (void)remove_file_if_present(staged);
    QV_TRY(fetch_chunk(store_, c, chunks_dir_, fetch_scratch_));
    QV_ASSIGN_OR_RETURN(UniqueFd fd, at_path(staged, open_for_read(staged)));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return io_error_at(staged, UpdateError::io(errno));
    char* dst = buf.get(c.size);
    QV_ASSIGN_OR_RETURN(size_t n, at_path(staged, read_at(fd, 0, dst, c.size)));
    std::string_view bytes(dst, n);
    if (static_cast<uint64_t>(st.st_size) != c.size || n != c.size || sha256_hex(bytes) != c.id) {
      return UpdateError::untrusted(chunk_store_key(c) + " does not hash to its id");
    }
    refetched_.insert(c.id);
    return bytes;
  }

  // One write of the chunk is done; after the last one its staged file goes.
  void release(const Chunk& c) {
    auto use = uses_.find(c.id);
    if (use != uses_.end() && use->second.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      remover_.hand_over(c.id, c.size);
    }
  }

  // Pass 2: writes the chunks after the kept prefix and proves the file.
  // The full flush comes in pass 3.
  Status build(size_t pos, WorkerBuffers& buffers) {
    Resume& r = resume_[pos];
    if (r.complete) {
      passed();
      return {};
    }
    const FileEntry& f = file_at(pos);
    if (r.kept_chunks == f.chunks.size()) passed();
    QV_ASSIGN_OR_RETURN(std::filesystem::path p, safe_join(build_dir_, f.path));
    QV_TRY(at_path(p.parent_path(), make_dirs(p.parent_path())));
    QV_ASSIGN_OR_RETURN(UniqueFd fd, at_path(p, open_for_write(p, OpenMode::kKeep)));
    QV_TRY(at_path(p, set_length(fd, r.kept_bytes)));
    QV_TRY(at_path(p, seek_to(fd, r.kept_bytes)));
    BufferedWriter out(fd, r.kept_bytes, buffers.write);
    for (size_t k = r.kept_chunks; k < f.chunks.size(); ++k) {
      const Chunk& c = f.chunks[k];
      QV_ASSIGN_OR_RETURN(std::string_view bytes, chunk_bytes(c, buffers.chunk));
      QV_TRY(at_path(p, out.write(bytes)));
      r.digest.update(bytes);
      wrote(pos, c.size, k + 1 == f.chunks.size());
      release(c);
    }
    QV_TRY(at_path(p, out.flush()));
    QV_TRY(at_path(p, fd.close()));
    if (r.digest.finish_hex() != f.sha256) {
      return UpdateError::malformed(f.path + ": assembled file does not match its manifest hash");
    }
    return at_path(p, set_exec_mode(p, f.exec));
  }

  // Pass 3: every staged file, also one an earlier run finished, goes to
  // the drive before the commit may name it.
  Status flush(size_t pos, WorkerBuffers&) {
    QV_ASSIGN_OR_RETURN(std::filesystem::path p, safe_join(build_dir_, file_at(pos).path));
    QV_ASSIGN_OR_RETURN(UniqueFd fd, at_path(p, open_for_read(p)));
    QV_TRY(at_path(p, full_flush(fd)));
    return at_path(p, fd.close());
  }

  const Store& store_;
  const std::vector<FileEntry>& files_;
  const Plan& plan_;
  const uint64_t workers_;
  const uint64_t spare_;  // free space beyond the plan's own need
  const ProgressFn& progress_;
  const CancelFlag& cancel_;
  const std::filesystem::path build_dir_;
  const std::filesystem::path chunks_dir_;

  // Per position in plan_.stage; each entry is used by one worker at a time
  // (the passes are apart).
  std::vector<Resume> resume_;
  // chunk id -> writes still to come; the map is made before pass 2 and
  // only read during it, the counts are atomic.
  std::unordered_map<std::string_view, std::atomic<uint64_t>> uses_;

  std::mutex queue_mu_;
  size_t next_ = 0;         // guarded by queue_mu_: the next position to take
  bool cancelled_ = false;  // guarded by queue_mu_: a pass stopped for the flag

  std::mutex progress_mu_;   // also held while the callback runs
  uint64_t done_ = 0;        // guarded by progress_mu_: bytes kept or written so far
  uint64_t files_done_ = 0;  // guarded by progress_mu_: files scanned (pass 1), written (pass 2)

  std::mutex refetch_mu_;
  std::unordered_set<std::string> refetched_;  // guarded by refetch_mu_
  ChunkScratch fetch_scratch_;                 // guarded by refetch_mu_

  ChunkRemover remover_;  // its own lock; finished before the assembly answers
};

}  // namespace

Status assemble_files(const std::filesystem::path& root, const Store& store,
                      const std::vector<FileEntry>& files, const Plan& plan, uint64_t workers,
                      uint64_t spare, const ProgressFn& progress, const CancelFlag& cancel) {
  try {
    return Assembly(root, store, files, plan, workers, spare, progress, cancel).run();
  } catch (...) {
    return error_from_exception(std::current_exception(), kWorkerFailed);
  }
}

}  // namespace quarvelle
