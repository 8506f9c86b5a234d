// The role-based access check: may the user logged in on a connection
// perform a task on a scope? Roles are found on the user, on each of the
// user's groups and on the user's parent container; a role grants when it
// contains the task and, when a scope is asked for, names the user, group or
// container as a member with a scope that covers the requested one.
//
// Every read runs through a duplicate of the connection's own directory
// login, so with the user's own rights. Each check is self-contained: its
// contexts are freed on every path and nothing is kept between checks.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace tvrbs {

struct AccessRequest {
  int32_t connection = -1;
  std::u16string task;  // not empty
  bool hasScope = false;
  std::u16string scope;  // empty: the root
  bool inherit = false;
};

// True only for a grant, and then `code` is 0. False with `code` 0 when no
// role grants, otherwise with the code that stopped the check or the code of
// the last directory read.
bool CheckAccess(const AccessRequest& request, uint32_t& code);

// Asks the connection manager ("kastrin.tulvane.connmgr.getlogininfo") for
// the connection's directory login: `context` (-1 when there is none) and
// the user's name. The context is bound to the connection; the caller gives
// it back with tvconn::ReleaseContext (ContextKind::kLoginInfo).
uint32_t GetLoginInfo(int32_t connection, int32_t& context, std::u16string& user);

}  // namespace tvrbs
