// Test support: a server on 127.0.0.1 that has stopped answering, as a
// store or update feed that hangs. It accepts every connection and reads
// the requests, but answers none of them until released; from then on it
// answers each request, held or new, with 404 and closes the connection.
// A test holds commands at a known point with it: once requests() has
// counted a request, its sender is waiting for the answer.
//
// Lifetime: the constructor binds an ephemeral port and serves on a thread
// of its own; the destructor releases, stops serving and joins the thread.
// The constructor clears the proxy variables of the process (http_proxy,
// https_proxy, all_proxy, in both cases), so that loopback requests never
// go through a proxy named by the environment.
//
// Thread: every member may be called from any thread.
#ifndef LAUNCHER_MAIN_TESTING_BLACK_HOLE_H_
#define LAUNCHER_MAIN_TESTING_BLACK_HOLE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace launcher::testing {

class BlackHoleServer {
 public:
  BlackHoleServer();
  ~BlackHoleServer();
  BlackHoleServer(const BlackHoleServer&) = delete;
  BlackHoleServer& operator=(const BlackHoleServer&) = delete;

  // "http://127.0.0.1:{port}", without a trailing "/".
  std::string url() const;

  // Requests received whole (up to the end of their header) so far.
  size_t requests() const;
  // Waits until at least `n` requests have come in whole, at most `limit`
  // (a guard against a test that would otherwise hang); true when they have.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit) const;

  // From now on every request is answered 404.
  void release();

 private:
  void serve();
  void wake();

  int listener_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t requests_ = 0;    // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace launcher::testing

#endif  // LAUNCHER_MAIN_TESTING_BLACK_HOLE_H_
