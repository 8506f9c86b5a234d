#include "check_access.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "../conn/bound_contexts.h"
#include "../conn/conn_codes.h"
#include "../conn/http_session.h"
#include "../conn/param_text.h"
#include "tree/tkc.h"
#include "../core/module.h"
#include "attribute_reader.h"
#include "dn_forms.h"
#include "kel/process.h"
#include "kelobj/library.h"
#include "scope.h"
#include "tree/agent.h"
#include "tree/unitext.h"

namespace tvrbs {

namespace {

using tvconn::ContextKind;
using tvconn::FromLocal;
using tvconn::FromSigned;
using tvconn::kBadContext;
using tvconn::kBadParameter;
using tvconn::kBadTask;
using tvconn::kBadUser;
using tvconn::kNoLoginAnswer;
using tvconn::kNoMemory;
using tvconn::kNoQueryEvent;
using tvconn::kNoSuchAttribute;
using tvconn::kOk;
using tvconn::ReadBinary;
using tvconn::SessionRef;

// The longest user name taken from the connection manager: 256 units and
// the terminator.
constexpr size_t kMaxUserBytes = 514;

const std::u16string kGroupMembership = u"Group Membership";
const std::u16string kAssignedRoles[] = {u"rbsAssignedRoles2", u"rbsAssignedRoles"};
const std::u16string kContent = u"rbsContent";
const std::u16string kMember = u"rbsMember";
const std::u16string kTrusteeOf = u"rbsTrusteeOf";

// Frees a context on every path.
struct OwnedContext {
  ~OwnedContext() {
    if (id != TKC_NO_CONTEXT) TKCFreeContext(id);
  }
  int32_t id = TKC_NO_CONTEXT;
};

// Gives the connection manager's copy back on every path.
struct BorrowedLogin {
  ~BorrowedLogin() {
    if (context != TKC_NO_CONTEXT) ReleaseContext(connection, context, ContextKind::kLoginInfo);
  }
  int32_t connection = -1;
  int32_t context = TKC_NO_CONTEXT;
};

// One search over the roles of candidates, in order, stopping at the first
// grant or at a lack of memory.
class RoleSearch {
 public:
  RoleSearch(int32_t context, const std::u16string& tree, const AccessRequest& request,
             const std::u16string& target)
      : context_(context), tree_(tree), request_(request), target_(target) {}

  // Searches the roles assigned to `object` for `member`.
  bool Candidate(const std::u16string& object, const std::u16string& member) {
    for (const std::u16string& attribute : kAssignedRoles) {
      std::vector<AttrValue> roles;
      if (!Read(object, attribute, roles, nullptr)) return false;
      rolesSeen_ += roles.size();
      for (const AttrValue& role : roles) {
        if (Role(role.name, member)) return true;
        if (fatal()) return false;
      }
    }
    return false;
  }

  bool fatal() const { return lastCode_ == kNoMemory; }

  // The code a search without a grant ends with. Once a role has been looked
  // at, the answer is a plain denial unless a read really failed: an absent
  // attribute only contributes no roles, and must not turn a denial into
  // "no such attribute" just because it happened to be read last. A user
  // with no roles at all still gets the code of the last read.
  uint32_t denialCode() const { return rolesSeen_ > 0 ? lastFailure_ : lastCode_; }

  // Reads one attribute; false only when the search must stop.
  bool Read(const std::u16string& object, const std::u16string& attribute,
            std::vector<AttrValue>& values, const ValueFilter* filter, bool typed = true) {
    lastCode_ = getAttributeValues(context_, object, attribute, values, typed, filter, tree_);
    if (lastCode_ != kNoSuchAttribute) lastFailure_ = lastCode_;
    return !fatal();
  }

 private:
  bool Role(const std::u16string& role, const std::u16string& member) {
    ValueFilter task;
    task.name = request_.task;
    task.firstComponent = true;
    std::vector<AttrValue> tasks;
    if (!Read(role, kContent, tasks, &task) || tasks.empty()) return false;
    if (!request_.hasScope) return Grant();

    ValueFilter who;
    who.name = member;
    std::vector<AttrValue> members;
    if (!Read(role, kMember, members, &who)) return false;
    for (const AttrValue& m : members) {
      ValueFilter paired;
      paired.interval = m.interval;
      std::vector<AttrValue> scopes;
      if (!Read(role, kTrusteeOf, scopes, &paired)) return false;
      for (const AttrValue& s : scopes) {
        std::u16string scope;
        if (!getFullUntypedDN(s.name, true, tree_, scope)) continue;  // too long to be ours
        if (isWithinScope(scope, (s.level & 0x1) != 0, target_, request_.inherit)) return Grant();
      }
    }
    return false;
  }

  bool Grant() {
    lastCode_ = kOk;
    return true;
  }

  int32_t context_;
  const std::u16string& tree_;
  const AccessRequest& request_;
  const std::u16string& target_;
  uint32_t lastCode_ = kOk;
  uint32_t lastFailure_ = kOk;  // last read that did more than find nothing
  size_t rolesSeen_ = 0;
};

uint32_t Check(const AccessRequest& request, bool& granted) {
  granted = false;
  if (request.task.empty()) return kBadTask;
  // Held to the end: the session, and with it the login copy bound to it,
  // cannot end while the check uses them.
  SessionRef session(request.connection);
  if (!session) return kBadContext;
  BorrowedLogin login;
  login.connection = request.connection;
  std::u16string user;
  uint32_t rc = GetLoginInfo(request.connection, login.context, user);
  if (rc != kOk) return rc;
  if (login.context == TKC_NO_CONTEXT) return kBadContext;
  if (user.empty()) return kBadUser;

  OwnedContext dup;
  if (TKCDuplicateContext(login.context, &dup.id) != 0 ||
      TKCSetContextFlags(dup.id, TKC_FLAGS_TOOLBOX, 0) != 0) {
    return kBadContext;
  }
  char treeLocal[DDS_TREE_NAME_MAX + 12] = {};
  uint32_t state = 0;
  int drc = DDSGetLocalAgentInfo(&state, treeLocal);
  if (drc != 0) return FromSigned(drc);
  std::u16string tree;
  if (!FromLocal(treeLocal, tree) || tree.empty()) return kBadContext;
  std::u16string base = u"." + tree + u".";
  if (TKCSetContextBaseDN(dup.id, reinterpret_cast<const uint16_t*>(base.c_str()), DotDelims) !=
          0 ||
      TKCConnectToReferral(dup.id, 0, nullptr) != 0) {
    return kBadContext;
  }

  // A name given below the tree gets the tree; a full one has it already.
  std::u16string member;
  if (!getFullUntypedDN(user, user[0] != u'.', tree, member)) return kBadUser;
  std::u16string target;
  if (request.hasScope && !getFullUntypedDN(request.scope, false, tree, target)) {
    return kBadParameter;
  }

  RoleSearch search(dup.id, tree, request, target);
  std::vector<AttrValue> groups;
  if (!search.Read(member, kGroupMembership, groups, nullptr, false)) return kNoMemory;

  if (search.Candidate(member, member)) {
    granted = true;
    return kOk;
  }
  if (search.fatal()) return kNoMemory;
  for (const AttrValue& g : groups) {
    std::u16string group;
    if (!getFullUntypedDN(g.name, true, tree, group)) continue;
    if (search.Candidate(group, group)) {
      granted = true;
      return kOk;
    }
    if (search.fatal()) return kNoMemory;
  }
  std::u16string container;
  if (ContainerOf(member, container) && search.Candidate(container, container)) {
    granted = true;
    return kOk;
  }
  return search.denialCode();
}

}  // namespace

uint32_t GetLoginInfo(int32_t connection, int32_t& context, std::u16string& user) {
  context = TKC_NO_CONTEXT;
  user.clear();
  KelEvent event(KelGetObject(0x400e4, MgrOwnerTag()));
  if (event == nullptr) return kNoQueryEvent;
  KelDOMElement params(event.getObject(0x40010));
  if (params == nullptr) return kNoQueryEvent;
  params.setNodeName(KelString("params"));
  params.set(KelString("Connection"), static_cast<int>(connection));
  params.set(KelString("CM:Type"), KelString("treelink"));
  event.setAction(KelString("kastrin.tulvane.connmgr.getlogininfo"));
  event.setParameters(params);
  event.publish();
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();

  KelDOMElement answer = event.getParameters();
  if (answer == nullptr) return kNoLoginAnswer;
  KelDOMElement info = answer.get(KelString("CML:LoginInfo"));
  if (info != nullptr) {
    long number = info.getInteger();
    if (number >= INT32_MIN && number <= INT32_MAX) context = static_cast<int32_t>(number);
  }
  std::string bytes;
  // A name longer than the connection manager hands out is refused, not cut.
  if (ReadBinary(answer, "CM:UserName", kMaxUserBytes, bytes) && bytes.size() % 2 == 0) {
    std::u16string name(bytes.size() / 2, u'\0');
    std::memcpy(name.data(), bytes.data(), bytes.size());
    size_t end = name.find(u'\0');
    if (end != std::u16string::npos) name.resize(end);
    user = name;
  }
  return kOk;
}

bool CheckAccess(const AccessRequest& request, uint32_t& code) {
  bool granted = false;
  try {
    code = Check(request, granted);
  } catch (const std::bad_alloc&) {
    code = kNoMemory;
    granted = false;
  }
  if (code != kOk) granted = false;
  return granted;
}

}  // namespace tvrbs
