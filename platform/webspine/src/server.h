// The HTTP and the HTTPS listener of the stack. Each reads and answers its
// connections on a few threads of its own, each serving a part of them; a
// whole request is answered right there, so a client that sends slowly holds
// no thread and a quick answer costs no hand-over. A handler that is about to
// wait (a long poll) leaves those threads (WS_MayWait): its request runs again
// on a handler thread (handler_threads.h) while its connection waits,
// suspended. A watch (connection_watch.h) closes connections whose request
// does not come whole in time and bounds the connections that wait. Start and
// Stop are serialised by one mutex.
#pragma once
#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "acceptor.h"
#include "connection_watch.h"
#include "handler_threads.h"
#include "webspine/webspine.h"

namespace webspine {

struct Stack;
class Server;

class Listener {
 public:
  Listener(Server* server, bool secure) : server_(server), secure_(secure) {}
  int Start(const sockaddr_in& address, const WsConfig& config, const std::string& cert,
            const std::string& key);
  void Quiesce();  // stop accepting new connections
  // Closes the connections that carry no request being answered, now and
  // once their response is out.
  void CloseUnanswered() { watch_.CloseUnanswered(); }
  void Stop();     // close connections after their requests end
  bool running() const { return daemon_ != nullptr; }
  int port() const { return port_; }

 private:
  static void* OnUri(void* cls, const char* uri, MHD_Connection*);
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload,
                             size_t* upload_size, void** request_slot);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** request_slot,
                          MHD_RequestTerminationCode code);
  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code);
  MHD_Result Begin(HTRequest* r, MHD_Connection* connection, const char* url,
                   const char* method, const char* version);
  // Runs the handler of a whole request on the listener's thread and answers
  // it, or hands it to a handler thread when the handler is about to wait;
  // the connection then waits (suspended) until Answer can send what the
  // handler built.
  MHD_Result Serve(HTRequest* r, MHD_Connection* connection);
  void Handle(HTRequest* r, MHD_Connection* connection, bool on_listener);
 public:
  // WS_MayWait for the request being handled on this thread.
  static int MayWait();
  // For work that may take long without being a wait for news (a check of
  // credentials): true when `r` is being handled on a listener's own thread,
  // which the handler is then to leave (as for WS_WAIT_AGAIN).
  static bool LeaveListener(HTRequest* r);
  // A check of `r`'s credentials is about to wait for the directory: the
  // connection holds (counts among the waits' share) until CheckEnded.
  // False when the share is full or the stack stops: the credentials are
  // then refused unchecked. True outside a handler (nothing to count).
  static bool HoldForCheck(HTRequest* r);
  // The listener a request came in on.
  static Listener& Of(const HTRequest* r);
  static void CheckEnded(HTRequest* r);
  // WS_WhenAnswered for the request being handled on this thread.
  static int WhenAnswered(WsSettled settled, void* arg);
  // WS_LeaveListener for the request being handled on this thread.
  static int LeaveHere();

 private:
  MHD_Result Answer(HTRequest* r, MHD_Connection* connection);

  Server* server_;
  bool secure_;
  ConnectionWatch watch_;
  MHD_Daemon* daemon_ = nullptr;
  Acceptor acceptor_;
  int port_ = 0;
};

class Server {
 public:
  explicit Server(Stack* stack) : stack_(stack), http_(this, false), https_(this, true) {}
  ~Server();
  int Start(const WsConfig* config);
  int Stop();
  int Port(int listener, int* port);

  Stack* stack() const { return stack_; }
  size_t max_body() const { return max_body_; }
  HandlerThreads& handler_threads() { return handler_threads_; }
  Listener& http() { return http_; }
  Listener& https() { return https_; }

  // Requests from their first line to their completion; Stop waits for them
  // so that their responses still go out. While stopping, new requests on
  // open connections are turned away.
  void RequestBegins();
  void RequestEnds();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Requests whose handler was let wait on a handler thread, until the
  // handler returns (WS_WaitingRequests).
  void WaitBegins(HTRequest* r);
  void WaitEnds(HTRequest* r);
  int Waiting(unsigned count, std::chrono::milliseconds bound);

 private:
  Stack* stack_;
  std::mutex flight_mutex_;
  std::condition_variable flight_done_;
  std::atomic<int> in_flight_{0};
  std::atomic<bool> stopping_{false};
  std::mutex waiting_mutex_;
  std::condition_variable waiting_changed_;
  int waiting_ = 0;
  std::mutex mutex_;
  bool running_ = false;
  size_t max_body_ = 1 << 20;
  HandlerThreads handler_threads_;
  Listener http_;
  Listener https_;
};

}  // namespace webspine
