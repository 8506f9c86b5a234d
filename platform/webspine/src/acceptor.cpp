/*
 * Listens on a TCP socket and passes each accepted client to a callback on a thread of its own.
 * Bind makes the socket, Start makes the wake pipe and the thread, and Run sleeps in poll on both.
 * Quiesce ends Run and shuts the socket down but keeps its descriptor, which Close then gives
 * back.
 */
#include "acceptor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace webspine {

bool Acceptor::Bind(const sockaddr_in& address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, SOMAXCONN) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  // Read back from the socket, since binding to port 0 leaves the choice to the kernel.
  port_ = ntohs(bound.sin_port);
  return true;
}

bool Acceptor::Start(Hand hand) {
  if (fd_ < 0 || thread_.joinable()) return false;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  hand_ = std::move(hand);
  // Cleared before the thread exists, or Run could see an earlier stop and accept nobody.
  quiescing_ = false;
  try {
    thread_ = std::thread(&Acceptor::Run, this);
  } catch (const std::system_error&) {
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    return false;
  }
  return true;
}

void Acceptor::Run() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    // The stop byte is never read, so the pipe stays readable and either poll notices it.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    // Every client waiting now, each handed over before the next is taken,
    // until a stop: under a crowd the backlog may never empty.
    while (!quiescing_.load(std::memory_order_relaxed)) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int client = accept4(fd_, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        hand_(client, reinterpret_cast<const sockaddr*>(&address), length);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the client waits in the backlog a moment.
        pollfd w = {wake_[0], POLLIN, 0};
        // The waiting client keeps the listening socket readable, so without this 10 ms pause the
        // outer loop would spin.
        if (poll(&w, 1, 10) > 0) return;
      }
      break;  // EAGAIN: nobody else is waiting
    }
  }
}

void Acceptor::Quiesce() {
  if (thread_.joinable()) {
    // Both signals are needed: the flag ends the accept loop, the byte wakes a sleeping poll.
    quiescing_ = true;
    const char stop = 1;
    while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
  }
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void Acceptor::Close() {
  Quiesce();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  port_ = 0;
}

}  // namespace webspine
