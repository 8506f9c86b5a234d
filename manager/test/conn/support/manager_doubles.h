// What the connection methods need from the rest of the manager and from the
// message library, as small doubles for tests: the module state, the data
// store's stop, message sessions with a UTF-8 client code page, a method
// harness and the route of "kastrin.tulvane.connmgr.getlogininfo" to its
// method (the access check asks it by event). Not thread-safe to configure.
#pragma once

#include <cstdint>
#include <string>

#include "../../../src/core/methods.h"
#include "kel/kel.h"

namespace tvtest {

// Times the data store's stop ran.
int DataStoreStops();
// The next openSession fails with `code` (0: none fails).
void FailNextSession(int code);
// Message sessions open now.
long OpenMessageSessions();

// Runs one method as the dispatcher would: a request event with the
// parameters element and the connection (-1: no "Connection" child).
struct Call {
  explicit Call(int32_t connection = -1);
  uint32_t Run(MgrMethod method);
  // Child values of the parameters after the call.
  bool Has(const char* name);
  std::string Text(const char* name);
  long Integer(const char* name);
  std::string Bytes(const char* name);
  KelEvent event;
  KelDOMElement params;
  int32_t connection;
};

// Subscribes the manager's getlogininfo method while it lives.
class LoginRoute {
 public:
  LoginRoute();
  ~LoginRoute();
  LoginRoute(const LoginRoute&) = delete;
  LoginRoute& operator=(const LoginRoute&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tvtest
