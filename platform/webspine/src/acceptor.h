// A listener's own listening socket and the thread that accepts its clients.
// The HTTP library's pool of polling threads would otherwise race for each
// newcomer on one shared socket, so that several busy clients often land on
// one polling thread while another has none; handed over here (`hand`), the
// library gives each connection to its threads in turn. Start, Quiesce and
// Close are called by one thread at a time; `hand` runs on the accepting
// thread.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <thread>

namespace webspine {

class Acceptor {
 public:
  // Takes a new client's socket (non-blocking); it owns it from then on.
  using Hand = std::function<void(int fd, const sockaddr* address, socklen_t length)>;

  ~Acceptor() { Close(); }
  // Binds and listens on `address` (port 0: any free port). False when the
  // socket cannot be had.
  bool Bind(const sockaddr_in& address);
  // Starts accepting; every client goes to `hand`.
  bool Start(Hand hand);
  int port() const { return port_; }
  // Stops accepting and refuses the clients that come after (the socket is
  // shut down, so they see a refusal rather than wait in the backlog). It
  // waits for the client being handed over at most, never for the backlog
  // to empty: clients that connect again at once keep it full.
  void Quiesce();
  // Quiesces and closes the socket.
  void Close();

 private:
  void Run();

  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the accepting thread
  std::atomic<bool> quiescing_{false};  // also looked at between two clients
  int port_ = 0;
  Hand hand_;
  std::thread thread_;
};

}  // namespace webspine
