// Keeps slow, idle and waiting clients from holding a listener's
// connections. Every connection is in one of five states: idle (waiting for
// a request, from its opening or its last response), receiving one (from its
// request line until its head and body are in), working (a handler answers
// it), holding (a handler waits for news: a long poll) or sending (its
// response goes out). A connection that is idle longer than the wait limit,
// or receives one request longer than the request limit, is closed, however
// steadily it trickles bytes.
//
// Waits and slow readers get a bounded share of the connections: a handler
// may wait only while the connections holding, plus those whose response has
// not moved for a moment (a client that stopped reading, or pipelines
// requests and reads none of the responses), are fewer than the share;
// beyond it the slowest readers are closed. A response moves while the
// client takes its bytes; one whose written bytes the client has all taken
// has not stalled on the client (its listener thread is late to write
// more), so it is never closed for it: a poll's answer that is late goes out
// whole. A stop closes the slow readers too, rather than waiting for them. So the rest always turns
// over, and when more connections are open than allowed, the one that has
// been idle or receiving longest is closed to let a newcomer in (one that has
// had an answer before one that has not), or a slow reader when none is; a
// connection that has not had a moment to send its first request is spared
// (the listener takes a few connections beyond its limit meanwhile).
//
// A connection's own thread moves it from state to state without the watch's
// lock (atomics in its entry, found through the library's per-connection
// slot); the lock guards the set of entries and the closing.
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
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace webspine {

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ~ConnectionWatch() { Stop(); }
  // Starts the thread that closes connections past their time. `share` is
  // how many connections may hold or read slowly at once; `most_held` how
  // many the library may hold at all (Admit).
  void Start(Clock::duration wait_limit, Clock::duration request_limit, size_t most_open,
             size_t share, size_t most_held);
  // Ends the thread; connections still known are left to the library.
  void Stop();

  // A new client is about to be handed to the library: true (and counted
  // until the library reports it closed) while the connections it holds,
  // open or cut and not yet closed, are fewer than `most_held`; false when
  // the client is to be closed at once. The library then never meets a
  // limit of its own, and the process never runs out of descriptors for
  // its connections. NotAdmitted takes back the count of one the library
  // refused.
  bool Admit();
  void NotAdmitted();
  // Returns what the library keeps in the connection's slot for the watch
  // (null when out of memory: the connection is then closed).
  void* Opened(MHD_Connection* connection, int fd);
  void RequestBegins(MHD_Connection* connection);
  void RequestComplete(MHD_Connection* connection);
  // The connection's handler is about to wait: true (and the connection
  // holds) when the share has room, false when the handler must answer now.
  bool Hold(MHD_Connection* connection);
  // The connection's handler goes on working after a hold.
  void Unhold(MHD_Connection* connection);
  void Answering(MHD_Connection* connection);  // the response is queued
  void ResponseSent(MHD_Connection* connection);
  void Closed(MHD_Connection* connection);
  // The stack stops: closes every connection that carries no request being
  // answered, now and whenever one gets there from now on.
  void CloseUnanswered();

 private:
  enum class State : uint8_t { kIdle, kReceiving, kWorking, kHolding, kSending };
  struct Entry {
    int fd = -1;
    std::atomic<State> state{State::kIdle};
    std::atomic<int64_t> since_ns{0};  // steady clock, when it got there
    std::atomic<bool> served{false};   // a response went out on it
    // While sending: when the response last moved (or began to go out).
    std::atomic<int64_t> moved_ns{0};
    uint64_t acked = 0;  // bytes the client had taken at the last look (under the lock)
    Clock::time_point opened;
    bool cut = false;  // shut down; the library closes it next (under the lock)
    Clock::time_point since() const { return Clock::time_point(Clock::duration(since_ns.load())); }
    Clock::time_point moved() const { return Clock::time_point(Clock::duration(moved_ns.load())); }
  };
  static Entry* Find(MHD_Connection* connection);
  void Release();  // one admitted connection fewer
  // Notes whether the client took bytes of the response since the last look
  // (watch thread, under the lock).
  static void LookAtResponse(Entry* entry, Clock::time_point now);
  // A connection's own thread stamps its moves from state to state with the
  // clock's coarse reading (a few milliseconds behind at most): four stamps
  // a request on every listener thread, against limits of a tenth of a
  // second and more.
  static Clock::time_point StampNow();
  static void Set(Entry* entry, State state, Clock::time_point now = StampNow());
  void Cut(Entry* entry);
  bool SlowReader(const Entry& entry, Clock::time_point now) const;
  size_t HeldLocked(Clock::time_point now) const;
  Entry* VictimLocked(Clock::time_point now);
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<MHD_Connection*, std::unique_ptr<Entry>> entries_;
  size_t open_ = 0;  // entries not cut
  Clock::duration wait_limit_{};
  Clock::duration request_limit_{};
  size_t most_open_ = 0;
  size_t share_ = 0;
  size_t most_held_ = 0;
  std::atomic<size_t> held_{0};  // handed to the library and not yet closed
  std::atomic<bool> closing_{false};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace webspine
