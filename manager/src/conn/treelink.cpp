// "kastrin.tulvane.connmgr.treelinklogin" and "treelinklogout": a directory
// user logged in by name and password on behalf of a connection. The new
// context is bound to that connection; the password is taken as UTF-8 (never
// through a lossy one-byte form), removed from the request, which travels
// back as the reply, and wiped; it is never logged. A refused login is
// logged with the name as sent and the client's address, as the HTTP stack
// logs a refused Basic login.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../core/methods.h"
#include "../core/module.h"
#include "bound_contexts.h"
#include "conn_codes.h"
#include "guarded.h"
#include "http_session.h"
#include "kelobj/library.h"
#include "param_text.h"
#include "tree/tkc.h"
#include "tree/agent.h"
#include "tree/passwordchecks.h"
#include "tree/codes.h"
#include "tree/unitext.h"
#include "webspine/webspine.h"

namespace tvconn {
namespace {

// The longest user name resolved, in UTF-16 units without the terminator.
constexpr size_t kMaxUserUnits = 256;

// Logs `user` in below the local tree. The new context, or -1 when the login
// failed; `code` gets the agent's code when its information could not be
// read, or DS_ERR_BUSY when the password could not be checked now (the
// process's password checks are all taken and their queue full, or it
// stops: tree/passwordchecks.h), then -1 too.
int32_t TreelinkLogin(const std::u16string& user, const std::string& password, int& code) {
  code = 0;
  char tree[DDS_TREE_NAME_MAX + 12] = {};
  uint32_t state = 0;
  int rc = DDSGetLocalAgentInfo(&state, tree);
  if (rc != 0) {
    code = rc;
    return TKC_NO_CONTEXT;
  }
  std::u16string tree16;
  if (!FromLocal(tree, tree16)) return TKC_NO_CONTEXT;
  std::u16string base = u"." + tree16 + u".";
  if (user.empty() || user.size() > kMaxUserUnits) return TKC_NO_CONTEXT;

  // The whole login takes its place at the password gate first, so a
  // guess the gate refuses never reaches the directory.
  struct Work {
    const std::u16string& base;
    const std::u16string& user;
    const std::string& password;
    int32_t context = TKC_NO_CONTEXT;
  } work{base, user, password};
  rc = TreeRunPasswordCheck(
      [](void* arg) {
        Work& w = *static_cast<Work*>(arg);
        if (TKCCreateContext(MgrModuleHandle(), &w.context) != 0) {
          w.context = TKC_NO_CONTEXT;
          return -1;
        }
        bool ok = TKCSetContextFlags(w.context, TKC_FLAGS_TOOLBOX, 0) == 0 &&
                  TKCSetContextBaseDN(w.context,
                                      reinterpret_cast<const uint16_t*>(w.base.c_str()),
                                      DotDelims) == 0 &&
                  TKCConnectToReferral(w.context, 0, nullptr) == 0 &&
                  TKCResolveName(w.context, TKC_RESOLVE_LOGIN,
                                 reinterpret_cast<const uint16_t*>(w.user.c_str())) == 0;
        int rc = ok ? TKCLogin(w.context, w.password.c_str()) : -1;
        if (rc == 0 && TKCAuthenticateConnection(w.context) != 0) rc = -1;
        if (rc != 0) {
          TKCFreeContext(w.context);
          w.context = TKC_NO_CONTEXT;
        }
        return rc;
      },
      &work);
  if (rc == DS_ERR_BUSY) code = rc;
  return work.context;
}

// Writes the refusal of a treelink login to the server's error output: the
// name as sent (cut, with what is not printable shown as '?') and the
// address of the connection's client; never the password. A login refused
// unchecked (busy) says so.
void LogRefusedLogin(const std::u16string& user, int32_t connection, bool busy) {
  std::string name;
  if (!ToLocal(user, name)) name.clear();
  name = name.substr(0, 256);
  for (char& c : name)
    if (c < 0x20 || c > 0x7e || c == '"') c = '?';
  char address[128];
  if (HTG_GetConnAddress(connection, address, sizeof address) != HT_OK) {
    std::snprintf(address, sizeof address, "an unknown address");
  }
  std::fprintf(stderr, "tulvane: treelink login refused%s for user \"%s\" from %s\n",
               busy ? " (busy)" : "", name.c_str(), address);
}

uint32_t TreelinkLoginMethod(MgrRequest& req) {
  KelDOMElement& params = req.params;
  std::u16string user;
  bool hasUser = ReadText16(params, "CM:UserName", user);
  std::string password;
  bool hasPassword = ReadLocalText(params, "CM:Password", password);
  bool passwordPresent = params.get(KelString("CM:Password")) != nullptr;
  RemoveChildren(params, "CM:Password");
  if (!hasUser || !passwordPresent) {
    Wipe(password);
    return kBadParameter;
  }
  SessionRef session(req.connection);
  if (!session) {
    Wipe(password);
    return kNoSession;
  }
  int code = 0;
  int32_t context = TKC_NO_CONTEXT;
  if (hasPassword) context = TreelinkLogin(user, password, code);
  Wipe(password);
  if (context == TKC_NO_CONTEXT && (code == 0 || code == DS_ERR_BUSY))
    LogRefusedLogin(user, req.connection, code == DS_ERR_BUSY);
  if (context != TKC_NO_CONTEXT) {
    uint32_t rc = BindContext(req.connection, context, ContextKind::kTreelink);
    if (rc != kOk) {
      TKCFreeContext(context);
      return rc;
    }
  }
  // A refused login answers -1 with code 0; an unreadable agent, and a
  // password that could not be checked now (DS_ERR_BUSY: try again
  // shortly), are codes of their own, never a number that could pass for a
  // context.
  params.set(KelString("CM:TreelinkContext"), static_cast<int>(context));
  return code != 0 ? FromSigned(code) : kOk;
}

// Frees a context that a treelink login on `connection` made; any other
// number is refused (0xEB4ED051) and nothing is freed.
uint32_t TreelinkLogout(int32_t connection, int32_t context) {
  return ReleaseContext(connection, context, ContextKind::kTreelink) ? kOk : kBadContext;
}

uint32_t TreelinkLogoutMethod(MgrRequest& req) {
  KelDOMElement number = req.params.get(KelString("CM:TreelinkContext"));
  if (number == nullptr) return kBadParameter;
  long context = number.getInteger();
  if (context < INT32_MIN || context > INT32_MAX) return kBadContext;
  return TreelinkLogout(req.connection, static_cast<int32_t>(context));
}

}  // namespace
}  // namespace tvconn

uint32_t CM_treelinklogin(MgrRequest& req) {
  return tvconn::Guarded<tvconn::TreelinkLoginMethod>(req);
}
uint32_t CM_treelinklogout(MgrRequest& req) {
  return tvconn::Guarded<tvconn::TreelinkLogoutMethod>(req);
}
