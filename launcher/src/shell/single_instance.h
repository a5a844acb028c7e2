// One launcher per application identifier. The first start holds a lock
// file and listens on a Unix socket; a later start finds the lock taken,
// hands its arguments and working folder over through the socket and ends.
//
// Safety: both files live in a folder that only this user can reach
// ($XDG_RUNTIME_DIR when it is such a folder, else /tmp/brackenhue-<uid>,
// created with mode 0700 and refused if it is not ours alone). The
// listener accepts only connections of the same user (peer credentials)
// and reads at most kMaxHandOverBytes per connection, for at most
// kHandOverTimeoutMs.
//
// Thread: acquire() on the main thread before the window exists; the
// callback runs on the thread of the default GLib main context.
#ifndef LAUNCHER_SHELL_SINGLE_INSTANCE_H_
#define LAUNCHER_SHELL_SINGLE_INSTANCE_H_

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarvelle/src/engine/result.h"

namespace launcher {

inline constexpr size_t kMaxHandOverBytes = 64 * 1024;
inline constexpr unsigned kHandOverTimeoutMs = 5000;

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(HandOver)>;

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the one instance of `identifier`, or hands `hand_over` to the
  // running one. On success the result holds the listener of the first
  // start, or null when the hand-over was delivered (the caller then ends
  // with status 0). `folder` empty means the default private folder. An
  // error says why neither was possible (an unsafe folder, for example).
  static quarvelle::Expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::string& identifier, const std::string& folder, const HandOver& hand_over);

  // Whether a launcher of `identifier` runs now: one holds the lock in the
  // default folder. Tells by trying the lock for an instant (a launcher
  // starting in that instant would find it taken). Error: why it cannot
  // tell.
  static quarvelle::Expected<bool, std::string> running(const std::string& identifier);

  // Starts answering hand-overs on the default main context; `callback`
  // gets each one that arrives whole from a process of this user.
  void listen(Callback callback);

  const std::string& socket_path() const { return socket_path_; }

  // The folder used when none is given, checked (and created) for this
  // user alone.
  static quarvelle::Expected<std::filesystem::path, std::string> default_folder();

 private:
  SingleInstance() = default;
  struct Connection;
  static int on_accept(int fd, unsigned condition, void* self);
  static int on_readable(int fd, unsigned condition, void* conn);
  static int on_timeout(void* conn);
  void close_connection(Connection* c);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned accept_source_ = 0;
  std::string socket_path_;
  Callback callback_;
  std::map<Connection*, std::unique_ptr<Connection>> connections_;  // main thread only
};

// Checks that `folder` is a real folder (not a link) owned by this user
// with no access for anyone else; creates it (mode 0700) when `create` and
// it is missing.
quarvelle::Expected<void, std::string> check_private_folder(const std::string& folder, bool create);

// The hand-over message and its reader (exposed for tests).
std::string encode_hand_over(const HandOver& h);
quarvelle::Expected<HandOver, std::string> decode_hand_over(const std::string& bytes);

}  // namespace launcher

#endif  // LAUNCHER_SHELL_SINGLE_INSTANCE_H_
