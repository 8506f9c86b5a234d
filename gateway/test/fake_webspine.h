// An in-memory HTTP stack for the gateway's tests: the request, session and
// response calls of webspine/webspine.h over plain structures that a test
// fills and inspects. A request is what a client sent plus what the handler
// answered; sessions and users count their references so a test can show
// that every one taken was given back. Not thread-safe: one test thread.
#pragma once

#include <stdint.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "webspine/webspine.h"

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTSession {
  int32_t connection = 3;
  bool authenticated = false;  // HTS_AcquireUser finds a user
  int references = 0;          // taken and not yet given back
  int userReferences = 0;
  int userLookups = 0;         // calls of HTS_AcquireUser
};

struct HTUser {
  HTSession* session = nullptr;
};

struct HTRequest {
  // What the client sent.
  std::string path = "/SOAP";
  std::string uri = "/SOAP";
  int method = HT_METHOD_POST;
  int version = 0x101;
  bool secure = true;
  HeaderList headers;
  std::string body;
  size_t bodyRead = 0;
  size_t recvStep = static_cast<size_t>(-1);  // most bytes one HT_RecvBuffer hands out
  HTSession* session = nullptr;                // null: the request has no session

  // What the handler answered.
  int status = 0;
  int statusCalls = 0;
  HeaderList responseHeaders;  // every HT_RspSetHdrValue, in order
  std::string serverId;
  bool lengthSet = false;
  size_t length = 0;
  std::string responseBody;
  bool ended = false;
  int callsAfterEnd = 0;
};

namespace fakews {

struct Registration {
  void* module;
  std::string path;
  unsigned flags;
  HTURLHandler handler;
};

// Handlers registered and not yet deregistered.
std::vector<Registration>& Registrations();

}  // namespace fakews
