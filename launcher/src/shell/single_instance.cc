/*
 * Lets one launcher run per identifier in a folder private to the user. The first start takes a
 * file lock and listens on a Unix socket beside it; a later start that finds the lock held sends
 * its folder and arguments there instead. The lock decides who is first, and the socket only
 * carries the message. The sender ends a message by shutting down its writing side, after which
 * the receiver decodes it, sends a receipt and runs the callback. Receiving runs on GLib main-loop
 * sources that hold raw pointers to connections owned by the instance.
 */
#include "launcher/src/shell/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace launcher {
namespace {

using quarvelle::unexpected;

// Compared as a whole when decoding, so launchers with different texts here refuse each other's
// messages.
constexpr std::string_view kMagic = "brackenhue-hand-over/1";
constexpr char kAck[] = "ok\n";

// The error number is passed in rather than read here, because a call in between may have changed
// errno.
std::string os_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// The lock a running launcher of `identifier` holds in `folder`.
std::string lock_path_in(const std::string& folder, const std::string& identifier) {
  // acquire() and running() must look at the same file, so both get its name from here.
  return folder + "/" + identifier + ".lock";
}

bool fill_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The path needs room for its terminator, which the memset above supplies: with Linux's 108-byte
  // sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// The user id comes from the kernel, not from the message. Both ends ask before any data passes,
// and a failed lookup counts as a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Writes all of `bytes`, waiting up to `timeout_ms` in total.
bool write_all(int fd, const std::string& bytes, int timeout_ms) {
  size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE would
    // end the process. A partial send only advances `done`, and the loop sends the rest.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    return false;
  }
  return true;
}

// The second start's side: connect (the first start may still be between
// taking the lock and listening), send, wait briefly for the receipt.
quarvelle::Expected<void, std::string> send_hand_over(const std::string& path,
                                                      const HandOver& hand_over) {
  sockaddr_un addr;
  if (!fill_address(path, &addr)) return unexpected("socket path too long: " + path);
  int last_error = 0;
  // With 50 ms after each failure, the 100 attempts spend about 5 seconds waiting. Each attempt
  // uses a new socket, since the state of one after a failed connect is unspecified.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(os_text("socket", errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!peer_is_us(fd)) {
        close(fd);
        return unexpected(std::string("the running launcher belongs to another user"));
      }
      bool sent = write_all(fd, encode_hand_over(hand_over), static_cast<int>(kHandOverTimeoutMs));
      // The receiver takes end of file as the end of the message. Without this it would go on
      // waiting for bytes while this side waits for the receipt.
      shutdown(fd, SHUT_WR);
      if (sent) {
        // The receipt only tells that the first start read the message;
        // the hand-over counts as delivered either way.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kHandOverTimeoutMs)) > 0) {
          char buf[sizeof kAck];
          (void)!read(fd, buf, sizeof buf);
        }
      }
      close(fd);
      if (!sent) return unexpected(std::string("the running launcher did not take the hand-over"));
      return {};
    }
    // Saved before close, which may set errno itself.
    last_error = errno;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return unexpected(os_text("cannot reach the running launcher at " + path, last_error));
}

}  // namespace

// One hand-over being received. The instance's map owns it and the GLib sources point to it; a
// source id of 0 means that no source is left to remove.
struct SingleInstance::Connection {
  SingleInstance* owner = nullptr;
  int fd = -1;
  unsigned read_source = 0;
  unsigned timeout_source = 0;
  std::string bytes;
};

// Every field ends in a NUL, so empty arguments survive and no count is needed: folder "/work"
// with arguments "a" and "" becomes the magic, NUL, "/work", NUL, "a", NUL, NUL. A field must not
// contain a NUL itself, or it would be split in two.
std::string encode_hand_over(const HandOver& h) {
  std::string out(kMagic);
  out.push_back('\0');
  out += h.cwd;
  out.push_back('\0');
  for (const std::string& a : h.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

quarvelle::Expected<HandOver, std::string> decode_hand_over(const std::string& bytes) {
  if (bytes.size() > kMaxHandOverBytes) return unexpected(std::string("hand-over too large"));
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    // Bytes after the last NUL belong to a field that was cut off, so the whole message is
    // refused.
    if (end == std::string::npos) return unexpected(std::string("hand-over not terminated"));
    parts.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  // The magic and the folder are required; exactly two parts mean a start without arguments.
  if (parts.size() < 2 || parts[0] != kMagic) {
    return unexpected(std::string("not a hand-over message"));
  }
  HandOver h;
  h.cwd = parts[1];
  h.args.assign(parts.begin() + 2, parts.end());
  return h;
}

quarvelle::Expected<void, std::string> check_private_folder(const std::string& folder,
                                                            bool create) {
  if (folder.empty() || folder[0] != '/') return unexpected("not an absolute folder: " + folder);
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused below as not being a folder, even
  // if its target would pass.
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return unexpected(os_text(folder, errno));
    // EEXIST means that another process made the folder in the meantime. The second lstat then
    // puts whatever is there through the same checks.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(os_text(folder, errno));
    }
    if (lstat(folder.c_str(), &st) != 0) return unexpected(os_text(folder, errno));
  }
  if (!S_ISDIR(st.st_mode)) return unexpected(folder + " is not a folder");
  if (st.st_uid != getuid()) return unexpected(folder + " belongs to another user");
  // No permission bit for group or others may be set: 0700 passes, while 0750 leaves 050 under the
  // mask and is refused.
  if ((st.st_mode & 077) != 0) return unexpected(folder + " is open to other users");
  return {};
}

quarvelle::Expected<std::filesystem::path, std::string> SingleInstance::default_folder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only if it exists and passes the checks; it is not created here.
  // Otherwise the per-user folder under /tmp is used, and that one is created if absent.
  if (runtime && *runtime && check_private_folder(runtime, false).ok())
    return std::filesystem::path(runtime);
  std::string folder = "/tmp/brackenhue-" + std::to_string(getuid());
  auto ok = check_private_folder(folder, true);
  if (!ok.ok()) return unexpected(std::move(ok).error());
  return std::filesystem::path(folder);
}

// There are three outcomes: an instance for the first start, a null pointer without an error when
// the hand-over was delivered and this process can end, and an error. Callers must tell null from
// failure.
quarvelle::Expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::string& identifier, const std::string& folder_in, const HandOver& hand_over) {
  // The identifier becomes part of file names, so a slash or a leading dot is refused.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier[0] == '.') {
    return unexpected("bad application identifier: " + identifier);
  }
  std::string folder = folder_in;
  if (folder.empty()) {
    auto f = default_folder();
    if (!f.ok()) return unexpected(std::move(f).error());
    folder = std::move(f).value().string();
  } else {
    auto ok = check_private_folder(folder, true);
    if (!ok.ok()) return unexpected(std::move(ok).error());
  }
  std::string lock_path = lock_path_in(folder, identifier);
  std::string socket_path = folder + "/" + identifier + ".sock";
  sockaddr_un addr;
  // Checked before the lock file is opened, so a path that is too long leaves no file behind.
  if (!fill_address(socket_path, &addr)) return unexpected("socket path too long: " + socket_path);

  // From here on an early return runs the destructor, which closes whatever was opened so far.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = socket_path;
  self->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return unexpected(os_text(lock_path, errno));
  // The kernel drops the lock when its holder dies, so the lock file may stay on disk without
  // blocking the next start. EWOULDBLOCK means that another launcher holds it now.
  if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return unexpected(os_text(lock_path, errno));
    auto sent = send_hand_over(socket_path, hand_over);
    if (!sent.ok()) return unexpected(std::move(sent).error());
    return std::unique_ptr<SingleInstance>();
  }
  // We hold the lock: a socket file left by a launcher that died is stale.
  unlink(socket_path.c_str());
  self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (self->listen_fd_ < 0) return unexpected(os_text("socket", errno));
  // The mask takes group and other permissions from the socket file that bind creates. It applies
  // to the whole process, so it is put back right after.
  mode_t old_mask = umask(077);
  int bound = bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_error = errno;
  umask(old_mask);
  if (bound != 0) return unexpected(os_text(socket_path, bind_error));
  // From now on the kernel queues connections, up to the backlog, even before listen() attaches
  // the callback. The leading :: is needed because the member of the same name hides the system
  // call.
  if (::listen(self->listen_fd_, 8) != 0) return unexpected(os_text(socket_path, errno));
  return self;
}

quarvelle::Expected<bool, std::string> SingleInstance::running(const std::string& identifier) {
  auto folder = default_folder();
  if (!folder.ok()) return unexpected(std::move(folder).error());
  const std::string lock_path = lock_path_in(folder->string(), identifier);
  // Opened without O_CREAT, so asking leaves no file behind, and a missing file means that no
  // launcher is running.
  int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return unexpected(os_text(lock_path, errno));
  }
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  // Kept before close can change it; only EWOULDBLOCK means held, and other errors are reported.
  const int err = errno;
  close(fd);  // lets go of the lock when it was taken here
  if (held && err != EWOULDBLOCK) return unexpected(os_text(lock_path, err));
  return held;
}

void SingleInstance::listen(Callback callback) {
  callback_ = std::move(callback);
  // A second call replaces the callback but adds no second source. Nothing is received until the
  // GLib main loop runs.
  if (listen_fd_ >= 0 && accept_source_ == 0) {
    accept_source_ = g_unix_fd_add(
        listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept), this);
  }
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  try {
    for (;;) {
      int conn = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // The listener does not block, so this normally ends the loop once the queue is empty.
      if (conn < 0) break;
      // Only this user's processes may hand over; a bounded number at once.
      if (!peer_is_us(conn) || self->connections_.size() >= 8) {
        close(conn);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->owner = self;
      c->fd = conn;
      c->read_source =
          g_unix_fd_add(conn, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                        reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), c.get());
      // The time runs from the accept and is not restarted by arriving bytes, so a slow sender
      // cannot hold one of the eight places indefinitely.
      c->timeout_source = g_timeout_add(kHandOverTimeoutMs, &SingleInstance::on_timeout, c.get());
      // Moving the unique_ptr into the map does not move the connection, so the pointer given to
      // the sources stays valid and doubles as the map key.
      Connection* key = c.get();
      self->connections_.emplace(key, std::move(c));
    }
  } catch (...) {
    // Out of memory: this connection is dropped; the listener stays.
  }
  return G_SOURCE_CONTINUE;
}

// Reads until nothing is left for now, which keeps the source for the next call, or until end of
// file, which completes the message. Oversized input, read errors and messages that do not decode
// drop the connection without a receipt.
int SingleInstance::on_readable(int fd, unsigned, void* data) {
  auto* c = static_cast<Connection*>(data);
  SingleInstance* self = c->owner;
  try {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        if (c->bytes.size() + static_cast<size_t>(n) > kMaxHandOverBytes) break;  // too much: drop
        c->bytes.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n == 0) {
        // The whole message is here.
        auto h = decode_hand_over(c->bytes);
        if (h.ok()) {
          (void)!send(fd, kAck, sizeof kAck - 1, MSG_NOSIGNAL);
          // Copied so that the callable outlives a callback that replaces callback_ while it runs.
          Callback cb = self->callback_;
          c->read_source = 0;  // removed by returning G_SOURCE_REMOVE
          self->close_connection(c);
          if (cb) cb(std::move(h).value());
          return G_SOURCE_REMOVE;
        }
      }
      break;
    }
  } catch (...) {
  }
  c->read_source = 0;
  self->close_connection(c);
  return G_SOURCE_REMOVE;
}

int SingleInstance::on_timeout(void* data) {
  auto* c = static_cast<Connection*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared to keep close_connection()
  // from removing it too.
  c->timeout_source = 0;
  c->owner->close_connection(c);
  return G_SOURCE_REMOVE;
}

// The sources go before the descriptor is closed, so the main loop never polls a closed or reused
// number. The erase frees the connection and must stay last; `c` is invalid afterwards.
void SingleInstance::close_connection(Connection* c) {
  if (c->read_source) g_source_remove(c->read_source);
  if (c->timeout_source) g_source_remove(c->timeout_source);
  if (c->fd >= 0) close(c->fd);
  connections_.erase(c);
}

SingleInstance::~SingleInstance() {
  while (!connections_.empty()) close_connection(connections_.begin()->first);
  if (accept_source_) g_source_remove(accept_source_);
  // The socket file is removed only by an instance that opened a listener, and while the lock is
  // still held. Were the lock released first, a new launcher could bind its socket and then lose
  // the file to this unlink.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace launcher
