/*
 * Runs a loopback HTTP listener on one thread, which polls a wake pipe, the listening socket and
 * the open connections together. Bytes from a connection gather in its `Client` until the blank
 * line that ends the header; the request is then counted and held until the release flag is set.
 * Other threads set flags under the mutex and then write to the pipe, which brings the loop round
 * to read them. The client sockets belong to the loop alone and need no lock.
 */
#include "launcher/src/main/testing/black_hole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace launcher::testing {

namespace {

constexpr char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Client {
  int fd = -1;
  std::string received;
  bool whole = false;  // the request's header has come in
};

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, sending to a client that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client has gone: nothing to answer
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

BlackHoleServer::BlackHoleServer() {
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("black hole: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below reads it back for url().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listener_);
    throw std::runtime_error("black hole: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() uses the listener and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

BlackHoleServer::~BlackHoleServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    stopping_ = true;
  }
  // The thread may be asleep in a poll without a timeout, and join would then never return.
  wake();
  thread_.join();
  ::close(listener_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string BlackHoleServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

size_t BlackHoleServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool BlackHoleServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_ >= n; });
}

void BlackHoleServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  wake();
}

void BlackHoleServer::wake() {
  // The pipe does not block: if it is full the write fails, but the unread bytes already wake the
  // loop.
  const char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
}

void BlackHoleServer::serve() {
  std::vector<Client> clients;
  for (;;) {
    bool released = false;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released = released_;
      stopping = stopping_;
    }
    // Answer what is whole once released (also when stopping, so that no
    // client is left to retry); a connection closed by the client is
    // dropped.
    for (auto it = clients.begin(); it != clients.end();) {
      if (it->fd >= 0 && it->whole && released) {
        write_all(it->fd, kNotFound, sizeof kNotFound - 1);
        ::shutdown(it->fd, SHUT_WR);
        ::close(it->fd);
        it->fd = -1;
      }
      it = it->fd < 0 ? clients.erase(it) : it + 1;
    }
    if (stopping) break;

    std::vector<pollfd> fds = {{wake_pipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    }
    // Slots 0 and 1 are the pipe and the listener, so fds[2] is clients[0]. A closed client is
    // only marked here and erased on the next pass, which keeps the indexes matched; new ones are
    // accepted after this loop.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& c = clients[i - 2];
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.received.append(buf, static_cast<size_t>(n));
      // Searching all that has arrived finds an end split between two reads; `whole` keeps later
      // bytes from counting the request again.
      if (!c.whole && c.received.find("\r\n\r\n") != std::string::npos) {
        c.whole = true;
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        changed_.notify_all();
      }
    }
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, {}, false});
    }
  }
  for (const Client& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

}  // namespace launcher::testing
