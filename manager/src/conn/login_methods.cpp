// The connection methods that test a client's connection and hand out its
// directory login: createconnection, login, logout, isloggedin, getlogininfo.
#include <cwchar>
#include <string>

#include "../core/methods.h"
#include "bound_contexts.h"
#include "conn_codes.h"
#include "guarded.h"
#include "http_session.h"
#include "kelobj/library.h"
#include "param_text.h"
#include "tree/conntbl.h"
#include "tree/tkc.h"

namespace tvconn {
namespace {

// The longest user name handed out, in UTF-16 units without the terminator.
constexpr size_t kMaxUserUnits = 256;
// An attribute of every schema, for the rights test on the server's object.
constexpr char16_t kRightsAttribute[] = u"Object Class";

// A directory-client context of this call's own, freed on every path.
struct ContextCopy {
  ContextCopy() = default;
  ContextCopy(const ContextCopy&) = delete;
  ContextCopy& operator=(const ContextCopy&) = delete;
  ~ContextCopy() {
    if (id != TKC_NO_CONTEXT) TKCFreeContext(id);
  }
  int32_t id = TKC_NO_CONTEXT;
};

// "CM:Type" is present and exactly "treelink". Sets `present`.
bool IsTreelinkType(KelDOMElement& params, bool& present) {
  KelDOMElement type = params.get(KelString("CM:Type"));
  present = type != nullptr;
  if (!present) return false;
  KelString text = type.getString();
  return text != nullptr && text.equals(KelString("treelink")) != 0;
}

// A wide name as UTF-16 (characters beyond 16 bits as surrogate pairs, so
// two different names never give the same units); false when it does not
// fit kMaxUserUnits.
bool UserNameUnits(const wchar_t* name, std::u16string& units) {
  units.clear();
  if (name == nullptr) return true;
  for (; *name != 0; ++name) {
    uint32_t c = static_cast<uint32_t>(*name);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c > 0xFFFF) {
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
    if (units.size() > kMaxUserUnits) return false;
  }
  return true;
}

uint32_t CreateConnection(MgrRequest& req) {
  if (req.connection != -1) return kOk;
  req.params.set(KelString("Connection"), KelString("-1"));
  return kNoConnection;
}

uint32_t Login(MgrRequest& req) {
  SessionRef session(req.connection);
  return session ? kOk : kNoSession;
}

uint32_t IsLoggedIn(MgrRequest& req) {
  SessionRef session(req.connection);
  if (!session) return kNoSession;
  bool present = false;
  bool treelink = IsTreelinkType(req.params, present);
  if (!present) return kBadParameter;
  bool yes = false;
  if (treelink) {
    UserRef user(session.get());
    yes = static_cast<bool>(user);
  }
  req.params.set(KelString("CML:IsLoggedIn"), KelString(yes ? "yes" : "no"));
  return kOk;
}

uint32_t GetLoginInfo(MgrRequest& req) {
  SessionRef session(req.connection);
  if (!session) return kNoSession;
  bool present = false;
  bool treelink = IsTreelinkType(req.params, present);
  if (!present) return kBadParameter;
  if (!treelink) return kOk;
  UserRef user(session.get());
  if (!user) return kNoUser;
  std::u16string name;
  bool nameFits = UserNameUnits(HTU_Name(user.get()), name);

  // The stack's own context stays the stack's: the caller gets a copy.
  int32_t copy = TKC_NO_CONTEXT;
  if (TKCDuplicateContext(HTU_AuthContext(user.get()), &copy) != 0 ||
      TKCSetContextFlags(copy, TKC_FLAGS_TOOLBOX, 0) != 0) {
    if (copy != TKC_NO_CONTEXT) TKCFreeContext(copy);
    return kBadContext;
  }
  // Bound while the session is held, so its end cannot slip in between.
  uint32_t rc = BindContext(req.connection, copy, ContextKind::kLoginInfo);
  if (rc != kOk) {
    TKCFreeContext(copy);
    return rc;
  }
  req.params.set(KelString("CML:LoginInfo"), static_cast<int>(copy));
  // A name too long to hand out whole is left out rather than cut.
  if (nameFits) {
    name.push_back(u'\0');
    WriteBinary(req.params, "CM:UserName", name.data(), name.size() * sizeof(char16_t));
  }
  return kOk;
}

// Whether the identity of the stack's context `login` holds the supervisor
// right on its server's object: kOk, kAccessDenied, or the code that kept the
// test from an answer.
uint32_t ServerRightsOf(int32_t login) {
  ContextCopy copy;
  int drc = TKCDuplicateContext(login, &copy.id);
  if (drc == 0) drc = TKCSetContextFlags(copy.id, TKC_FLAGS_TOOLBOX, 0);
  if (drc != 0) return kBadContext;
  // The rights on the object of the server the user is logged in to.
  uint16_t server[TKC_NAME_BYTES / 2] = {};
  drc = TKCGetServerName(copy.id, server, sizeof server, nullptr, nullptr);
  if (drc == 0) drc = TKCNameToID(copy.id, TKC_NAMETOID_FULL, server);
  uint32_t rights = 0;
  if (drc == 0) drc = TKCGetEffectivePrivileges(
                        copy.id, reinterpret_cast<const uint16_t*>(kRightsAttribute), &rights);
  if (drc != 0) return FromSigned(drc);
  return (rights & TKC_RIGHT_SUPERVISOR) != 0 ? kOk : kAccessDenied;
}

}  // namespace
}  // namespace tvconn

uint32_t CM_createconnection(MgrRequest& req) {
  return tvconn::Guarded<tvconn::CreateConnection>(req);
}
uint32_t CM_login(MgrRequest& req) { return tvconn::Guarded<tvconn::Login>(req); }
uint32_t CM_logout(MgrRequest&) { return tvconn::kOk; }
uint32_t CM_isloggedin(MgrRequest& req) { return tvconn::Guarded<tvconn::IsLoggedIn>(req); }
uint32_t CM_getlogininfo(MgrRequest& req) { return tvconn::Guarded<tvconn::GetLoginInfo>(req); }

uint32_t CM_connectionUserCheck(int32_t connection) {
  tvconn::SessionRef session(connection);
  if (!session) return tvconn::kNoSession;
  tvconn::UserRef user(session.get());
  return user ? tvconn::kOk : tvconn::kNoUser;
}

uint32_t CM_serverAdminCheck(int32_t connection) {
  tvconn::SessionRef session(connection);
  if (!session) return tvconn::kNoSession;
  tvconn::UserRef user(session.get());
  if (!user) return tvconn::kNoUser;
  // The administrator who logged in while the directory is closed.
  if (HTU_Identity(user.get()) == CONNTBL_IDENTITY_SERVER_ADMIN) return tvconn::kOk;
  return tvconn::ServerRightsOf(HTU_AuthContext(user.get()));
}
