// One HTTP request while the stack works on it: what the client sent, the
// body read so far, and the response the handler builds. A request belongs to
// one thread at a time: its listener's while it is read and answered (and
// mostly handled), a handler thread while a handler that waits runs (the
// listener hands it over and takes it back through the HTTP library's suspend
// and resume); it takes no lock.
#pragma once
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "webspine/webspine.h"

struct HTRequest {
  bool secure = false;  // came over the HTTPS listener

  // Request line and headers.
  bool started = false;
  std::string encoded_uri;
  std::string path;
  int method = HT_METHOD_UNKNOWN;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as shown to handlers
  bool has_authorization = false;
  // Basic credentials as sent, every byte kept (HTTPS only); the
  // password is wiped once checked, or when the request ends.
  std::string user_name;
  std::string password;
  std::string session_token;
  sockaddr_storage client_address{};  // for logs; family 0 when unknown

  // Body.
  std::string body;
  size_t body_read = 0;
  bool body_too_large = false;
  bool answered_early = false;  // a response was queued before the body was read
  unsigned refusal = 0;         // status to answer at the end instead of the handler

  // Session and credentials.
  HTSession* session = nullptr;  // the request's own reference
  bool session_created = false;
  // kBusy: the credentials could not be checked now (WS_AUTH_BUSY).
  enum class Auth { kNotChecked, kAccepted, kRefused, kBusy } auth = Auth::kNotChecked;

  // Response.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string server_id;
  bool length_set = false;
  size_t length = 0;
  std::string response_body;
  bool complete = false;

  // Handing over to a handler thread.
  bool dispatched = false;  // given to a handler thread (or none could be had)
  bool handled = false;     // the handler thread is done with it
  bool no_handler = false;  // deregistered while the body arrived
  bool handler_failed = false;
  bool holding = false;  // its connection holds one of the listener's waits
  bool again = false;    // the handler is to run again on a handler thread
  bool waiting = false;  // counted among the handlers let wait (WS_WaitingRequests)
  std::string new_session_token;  // for the cookie of a session made by the handler
  // Told once whether the response went out whole (WS_WhenAnswered).
  std::vector<std::pair<WsSettled, void*>> settled;

  // Tells everyone waiting for the response's fate (WS_WhenAnswered), once.
  void Settle(bool written);
  ~HTRequest();
};

namespace webspine {

// Method number of a method name (0 for names outside the table).
int MethodNumber(const char* method);
// Version number of a version text ("HTTP/1.1" gives 0x101; 0 if unreadable).
int VersionNumber(const char* version);
// "host:port" ("[host]:port" for IPv6) of an address, "" for family 0.
std::string AddressText(const sockaddr_storage& address);

}  // namespace webspine
