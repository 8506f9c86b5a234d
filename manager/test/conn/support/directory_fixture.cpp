/*
 * Builds test directories out of users, groups, roles and scopes, and logs users in through the
 * directory client. The helpers write entries and attribute values through Directory() and keep no
 * state of their own, so an entry has to be added before a login that needs it. Names stay UTF-8
 * until a client call takes them, where U16 converts them.
 */
#include "directory_fixture.h"

#include <vector>

#include "tree/codepage.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace tvtest {

std::u16string U16(const std::string& utf8) {
  // UTF-8 never has fewer bytes than UTF-16 has units, so this size holds the text and its
  // terminator. The capacity is passed in bytes, hence the doubling.
  std::vector<uint16_t> out(utf8.size() + 1);
  if (UniFromLocal(0, 0, 0, 0, utf8.c_str(), out.size() * 2, out.data()) != 0) return u"";
  return std::u16string(reinterpret_cast<const char16_t*>(out.data()));
}

std::string U8(const std::u16string& text) {
  // One unit gives at most 3 bytes, and a surrogate pair gives 4 for its two units.
  std::vector<char> out(text.size() * 3 + 1);
  std::u16string copy = text;
  if (UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(copy.c_str()), out.size(),
                 out.data()) != 0) {
    return "";
  }
  return std::string(out.data());
}

void AddUser(const std::string& user, const std::string& password) {
  Directory().AddEntry(user, password);
}

void AddGroup(const std::string& group, const std::string& member) {
  Directory().AddEntry(group);
  // Only the member's side is written; the member's own entry must be added separately.
  Directory().AddName(member, "Group Membership", group);
}

void AddRole(const std::string& role, const std::string& task) {
  Directory().AddEntry(role);
  Directory().AddTyped(role, "rbsContent", "CN=" + task + ".OU=tasks.O=org", 0, 0);
}

void AssignRole(const std::string& object, const std::string& role, bool second) {
  Directory().AddTyped(object, second ? "rbsAssignedRoles2" : "rbsAssignedRoles", role, 0, 0);
}

void AddMember(const std::string& role, const std::string& member, uint32_t pairing) {
  // The pairing number travels in the interval field. AddScope writes the same number there, which
  // ties a member to its scopes, and uses the level field for inheritance.
  Directory().AddTyped(role, "rbsMember", member, 0, pairing);
}

void AddScope(const std::string& role, const std::string& scope, uint32_t pairing, bool inherit) {
  Directory().AddTyped(role, "rbsTrusteeOf", scope, inherit ? 1 : 0, pairing);
}

int32_t LoginContext(const std::string& user, const std::string& password) {
  int32_t context = TKC_NO_CONTEXT;
  if (TKCCreateContext(nullptr, &context) != 0) return TKC_NO_CONTEXT;
  uint16_t tree[TKC_TREE_NAME_BYTES / 2] = {};
  std::u16string name = U16(user);
  // The order matters: the ping needs the connection and supplies the tree name for the base,
  // against which the user's name is resolved before the login. For tree "TREE" the base is
  // ".TREE.".
  bool ok = TKCSetContextFlags(context, TKC_FLAGS_TOOLBOX, 0) == 0 &&
            TKCConnectToReferral(context, 0, nullptr) == 0 &&
            TKCPing(context, nullptr, nullptr, 0, 0, tree) == 0;
  std::u16string base = u"." + std::u16string(reinterpret_cast<char16_t*>(tree)) + u".";
  ok = ok &&
       TKCSetContextBaseDN(context, reinterpret_cast<const uint16_t*>(base.c_str()), DotDelims) ==
           0 &&
       TKCResolveName(context, TKC_RESOLVE_LOGIN,
                      reinterpret_cast<const uint16_t*>(name.c_str())) == 0 &&
       TKCLogin(context, password.c_str()) == 0;
  // Any failed step ends here, so a failed login leaves no live context to upset the fixture's
  // count.
  if (!ok) {
    TKCFreeContext(context);
    return TKC_NO_CONTEXT;
  }
  return context;
}

}  // namespace tvtest
