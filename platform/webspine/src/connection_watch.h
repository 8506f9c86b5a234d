// Keeps slow and idle clients from holding a listener's connections. Every
// connection is in one of three states: waiting for a request (from its
// opening or its last response), receiving one (from its request line until
// its head and body are in), or busy (its request is being answered: a
// handler runs, a long poll waits, the response goes out). A connection that
// waits longer than the wait limit, or receives one request longer than the
// request limit, is closed, however steadily it trickles bytes; a busy one
// never is. When more connections are open than allowed, the one that has
// waited or received longest is closed, so that a new client always finds
// room unless every connection is busy.
//
// Connections are closed by shutting their socket down: the HTTP library then
// sees the end of the stream and closes the connection itself. The watch
// forgets a connection when the library reports it closed, which happens
// before the library closes the socket, so a descriptor is never shut down
// once it may belong to another connection. Thread-safe.
#pragma once
#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace webspine {

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ~ConnectionWatch() { Stop(); }
  // Starts the thread that closes connections past their time.
  void Start(Clock::duration wait_limit, Clock::duration request_limit, size_t most_open);
  // Ends the thread; connections still known are left to the library.
  void Stop();

  void Opened(MHD_Connection* connection, int fd);
  void RequestBegins(MHD_Connection* connection);
  void RequestComplete(MHD_Connection* connection);
  void ResponseSent(MHD_Connection* connection);
  void Closed(MHD_Connection* connection);

 private:
  enum class State { kWaiting, kReceiving, kBusy };
  struct Entry {
    int fd = -1;
    State state = State::kWaiting;
    Clock::time_point since;
    bool cut = false;  // shut down; the library closes it next
  };
  void Set(MHD_Connection* connection, State state);
  void Cut(Entry* entry);
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<MHD_Connection*, Entry> entries_;
  size_t open_ = 0;  // entries not cut
  Clock::duration wait_limit_{};
  Clock::duration request_limit_{};
  size_t most_open_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace webspine
