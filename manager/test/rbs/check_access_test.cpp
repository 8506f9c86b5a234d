// The access check end to end through the method: grants through the user,
// a group and the parent container; denials with their codes; parameter
// errors; and that every context it takes is freed on every path (the
// fixture's tear-down counts them).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "rbs/attribute_reader.h"
#include "support/conn_test_base.h"
#include "tree/tkc.h"

namespace tvtest {
namespace {

// The user sits two levels deep, so OU=ou is its parent container and O=org its grandparent; the
// container cases below depend on that.
constexpr const char* kUser = "CN=admin.OU=ou.O=org";
// Carries the tree name, while the scopes stored in the roles do not. A scope "CN=srv1.O=org" must
// still match it.
constexpr const char* kServer = "CN=srv1.O=org.T=TREE";  // what serverinfo reports

struct Answer {
  uint32_t code;
  std::string access;
};

// Each question goes through Ask, which checks the answer and also that the call left no context
// behind, so a leak shows up in the case that caused it.
class RbsCheckAccess : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    Directory().AddEntry("O=org");
    Directory().AddEntry("OU=ou.O=org");
    AddUser(kUser);
    AddUser("CN=other.OU=ou.O=org");
  }
  // A null argument leaves its parameter out altogether, which differs from an empty string: no
  // scope asks about the task alone, while an empty scope asks about the root.
  Answer Ask(int32_t connection, const char* task, const char* scope, const char* inherit) {
    LoginRoute route;
    Call call(connection);
    if (task) call.params.set(KelString("RBS:taskName"), KelString(task));
    if (scope) call.params.set(KelString("RBS:scopeName"), KelString(scope));
    if (inherit) call.params.set(KelString("RBS:inherit"), KelString(inherit));
    // Taken after the session and the call exist, so contexts that belong to them do not count
    // against the check.
    long before = NewContexts();
    uint32_t code = call.Run(RBS_checkAccess);
    Answer a{code, call.Text("RBS:access")};
    // Unambiguous: a grant comes only with code 0.
    if (a.access == "grant") EXPECT_EQ(a.code, 0u);
    EXPECT_EQ(tvconn::BoundContextCount(), 0u) << "the login copy was not given back";
    EXPECT_EQ(NewContexts(), before) << "a context of the check is still alive";
    return a;
  }
  // Opens a new session for each question. The session belongs to kUser; `shownName` changes just
  // the form in which the login gives the name.
  Answer AskAsUser(const char* task, const char* scope, const char* inherit = "yes",
                   const std::wstring& shownName = L"admin.ou.org") {
    return Ask(UserSession(kUser, shownName), task, scope, inherit);
  }
};

// A role "CN=<name>.O=org" holding `task`, assigned to `object`, with
// `member` paired to `scope` (empty: none).
void Role(const std::string& name, const std::string& task, const std::string& object,
          const std::string& member, const std::string& scope, bool inherit = true,
          bool second = true) {
  // The name "r" becomes "CN=r.O=org". Passing `second` as false covers a role recorded in the
  // first value of the assignment instead.
  std::string role = "CN=" + name + ".O=org";
  AddRole(role, task);
  AssignRole(object, role, second);
  // Member and scope both get the number 1, and that shared number is what pairs them. A scope
  // counts for a member when their numbers agree.
  if (!member.empty()) AddMember(role, member, 1);
  if (!scope.empty()) AddScope(role, scope, 1, inherit);
}

TEST_F(RbsCheckAccess, GrantsAndDenials) {
  const char* yes = "yes";
  // Each row builds its own roles, asks one question and states both the access and the code,
  // since two denials can differ in their code alone.
  struct Case {
    const char* what;
    std::function<void()> build;
    const char* task;
    const char* scope;
    const char* inherit;
    const char* access;
    uint32_t code;  // a plain denial carries 0; with no role anywhere, the last read's code
  } cases[] = {
      {"a role of the user holds the task; no scope asked",
       [] { Role("r", "Manage Servers", kUser, "", ""); }, "manage servers", nullptr, yes, "grant",
       0},
      {"the first value of rbsAssignedRoles counts too",
       [] { Role("r", "Manage Servers", kUser, "", "", true, false); }, "Manage Servers", nullptr,
       nullptr, "grant", 0},
      {"no role holds the task", [] { Role("r", "Manage Servers", kUser, "", ""); }, "Manage",
       nullptr, yes, "deny", 0},
      {"no roles at all", [] {}, "Manage Servers", nullptr, yes, "deny", 0xEB4ED063},
      {"member with an inheriting scope above the server",
       [] { Role("r", "Manage Servers", kUser, kUser, "O=org"); }, "Manage Servers", kServer, yes,
       "grant", 0},
      {"the scope is paired with another member value",
       [] {
         Role("r", "Manage Servers", kUser, kUser, "");
         // O=org lies above the server and would grant, but number 2 does not pair with the
         // member's number 1.
         AddScope("CN=r.O=org", "O=org", 2, true);
       },
       "Manage Servers", kServer, yes, "deny", 0},
      {"another user is the member",
       [] { Role("r", "Manage Servers", kUser, "CN=other.OU=ou.O=org", "O=org"); },
       "Manage Servers", kServer, yes, "deny", 0},
      {"a scope beside the server",
       [] { Role("r", "Manage Servers", kUser, kUser, "OU=ou.O=org"); }, "Manage Servers", kServer,
       yes, "deny", 0},
      {"a scope without inheritance equal to the server, inheritance asked",
       [] { Role("r", "Manage Servers", kUser, kUser, "CN=srv1.O=org", false); }, "Manage Servers",
       kServer, yes, "grant", 0},
      {"a scope without inheritance, inheritance not asked",
       [] { Role("r", "Manage Servers", kUser, kUser, "CN=srv1.O=org", false); }, "Manage Servers",
       kServer, "no", "deny", 0},
      {"the root asked as [ROOT]", [] { Role("r", "Manage Servers", kUser, kUser, "O=org"); },
       "Manage Servers", "[ROOT]", yes, "deny", 0},
      {"the root asked as [r", [] { Role("r", "Manage Servers", kUser, kUser, "O=org"); },
       "Manage Servers", "[r", yes, "deny", 0},
      {"the root asked as an empty scope",
       [] { Role("r", "Manage Servers", kUser, kUser, "O=org"); }, "Manage Servers", "", yes,
       "deny", 0},
      {"the second group grants after the first one's role does not",
       [] {
         AddGroup("CN=g1.O=org", kUser);
         AddGroup("CN=g2.O=org", kUser);
         // This role holds the task and a fitting scope, but its member is another user, neither
         // kUser nor the group. The search has to go on to the second group, whose role names the
         // group itself.
         Role("r1", "Manage Servers", "CN=g1.O=org", "CN=other.OU=ou.O=org", "O=org");
         Role("r2", "Manage Servers", "CN=g2.O=org", "CN=g2.O=org", "O=org");
       },
       "Manage Servers", kServer, yes, "grant", 0},
      {"a group that cannot be read is passed over",
       [] {
         AddGroup("CN=g1.O=org", kUser);
         AddGroup("CN=g2.O=org", kUser);
         Role("r1", "Manage Servers", "CN=g1.O=org", "CN=g1.O=org", "O=org");
         Role("r2", "Manage Servers", "CN=g2.O=org", "CN=g2.O=org", "O=org");
         // Either group would grant by itself. Blocking the first shows that a failed read does
         // not end the search.
         Directory().DenyReads("CN=g1.O=org");
       },
       "Manage Servers", kServer, yes, "grant", 0},
      {"the only granting group cannot be read",
       [] {
         AddGroup("CN=g1.O=org", kUser);
         Role("r1", "Manage Servers", "CN=g1.O=org", "CN=g1.O=org", "O=org");
         // With no other group to fall back on, the denial keeps the code of a failed read, the
         // same one as for a user without any role.
         Directory().DenyReads("CN=g1.O=org");
       },
       "Manage Servers", kServer, yes, "deny", 0xEB4ED063},
      {"the parent container's role names the container",
       [] { Role("r", "Manage Servers", "OU=ou.O=org", "OU=ou.O=org", "O=org"); }, "Manage Servers",
       kServer, yes, "grant", 0},
      {"the grandparent's role is not tried",
       [] { Role("r", "Manage Servers", "O=org", "O=org", "O=org"); }, "Manage Servers", kServer,
       yes, "deny", 0xEB4ED063},
      {"the matching scope comes after several read batches",
       [] {
         Role("r", "Manage Servers", kUser, kUser, "");
         // Sixty scopes that do not match are added ahead of the one that does, so a check that
         // stops after its first batch of values would deny.
         for (uint32_t i = 0; i < 60; ++i) {
           AddScope("CN=r.O=org", "OU=unit" + std::to_string(i) + ".O=org", 1, true);
         }
         AddScope("CN=r.O=org", "O=org", 1, true);
       },
       "Manage Servers", kServer, yes, "grant", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives every case an empty directory, so roles of earlier rows cannot grant. It also runs the
    // tear-down's context count once per case; the framework supplies the first SetUp and the last
    // TearDown.
    TearDown();
    SetUp();
    c.build();
    Answer a = AskAsUser(c.task, c.scope, c.inherit);
    EXPECT_EQ(a.access, c.access);
    EXPECT_EQ(a.code, c.code);
  }
}

TEST_F(RbsCheckAccess, TheUserNameMayBeGivenInAnyForm) {
  Role("r", "Manage Servers", kUser, kUser, "O=org");
  // The forms are without types, with types, with the tree name and outer dots, and in another
  // letter case. Each has to match the role's member, which is stored with types.
  for (const wchar_t* name :
       {L"admin.ou.org", L"CN=admin.OU=ou.O=org", L".admin.ou.org.TREE.", L"ADMIN.ou.ORG"}) {
    Answer a = AskAsUser("Manage Servers", kServer, "yes", name);
    EXPECT_EQ(a.access, "grant");
  }
}

TEST_F(RbsCheckAccess, ParameterErrorsCarryNoAnswer) {
  int32_t c = UserSession(kUser, L"admin.ou.org");
  struct Case {
    // The value -1 stands for no valid connection. A missing task and an empty one give the same
    // code.
    int32_t connection;
    const char* task;
    uint32_t code;
  } cases[] = {{-1, "Manage Servers", 0xEB4ED007}, {c, nullptr, 0xEB4ED060}, {c, "", 0xEB4ED060}};
  for (const Case& k : cases) {
    LoginRoute route;
    Call call(k.connection);
    // The method has to remove this value. If it stayed, a caller reading the access without
    // looking at the code would see a grant.
    call.params.set(KelString("RBS:access"), KelString("grant"));  // planted by the caller
    if (k.task) call.params.set(KelString("RBS:taskName"), KelString(k.task));
    EXPECT_EQ(call.Run(RBS_checkAccess), k.code);
    EXPECT_FALSE(call.Has("RBS:access"));
  }
}

TEST_F(RbsCheckAccess, NoLoginAndFailingCallsDenyAndFreeEverything) {
  Role("r", "Manage Servers", kUser, kUser, "O=org");
  // A session without a user: the connection is valid, so this is no parameter error and an
  // explicit "deny" comes back with the code.
  int32_t anonymous = wsdouble::OpenSession();
  {
    LoginRoute route;
    Call call(anonymous);
    call.params.set(KelString("RBS:taskName"), KelString("Manage Servers"));
    EXPECT_EQ(call.Run(RBS_checkAccess), 0xEB4ED051);
    EXPECT_EQ(call.Text("RBS:access"), "deny");
  }
  struct Fault {
    const char* call;
    // For example, a skip of 1 on TKCDuplicateContext lets the login's copy succeed and fails the
    // duplicate made by the check itself.
    int skip;  // calls of it that succeed first
    int code;
  } faults[] = {
      {"TKCDuplicateContext", 0, DS_ERR_NO_MEMORY},  // getlogininfo's copy: no login
      {"TKCDuplicateContext", 1, DS_ERR_NO_MEMORY},  // the check's own duplicate
      {"TKCSetContextFlags", 1, DS_ERR_INVALID},
      {"TKCSetContextBaseDN", 0, DS_ERR_INVALID},
      {"TKCConnectToReferral", 0, -625},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(std::string(f.call) + " after " + std::to_string(f.skip));
    TearDown();
    SetUp();
    // This role would grant, so a denial below can come from the injected fault alone.
    Role("r", "Manage Servers", kUser, kUser, "O=org");
    // The session is opened before the fault is armed, so that its own directory calls neither use
    // up the skip count nor hit the fault.
    int32_t c = UserSession(kUser, L"admin.ou.org");
    // When the fault cannot be injected, the whole test ends here as skipped and the remaining
    // faults are not tried.
    if (!Directory().FailNext(f.call, f.code, f.skip)) GTEST_SKIP();
    // Ask also compares the context counts, so each fault proves that the contexts taken before it
    // are freed.
    Answer a = Ask(c, "Manage Servers", kServer, "yes");
    EXPECT_EQ(a.code, 0xEB4ED051u);
    EXPECT_EQ(a.access, "deny");
  }
}

// The container test reads "entryFlags" with the given context's rights and
// takes only its first value.
TEST_F(RbsCheckAccess, EntryContainerFlagFromEntryFlags) {
  Directory().AddText("OU=ou.O=org", "entryFlags", "4");
  // The order of the two values matters: 3 is read first and has bit 0x4 clear, so the 4 behind it
  // must not turn the entry into a container.
  Directory().AddText("CN=other.OU=ou.O=org", "entryFlags", "3");
  Directory().AddText("CN=other.OU=ou.O=org", "entryFlags", "4");
  Directory().AddText("O=org", "entryFlags", "4x");
  // The fixture does not create the server's entry, so it is added before it gets a value.
  Directory().AddEntry("CN=srv1.O=org");
  // 12 is 8 + 4, which shows that the bit is tested and not the whole number compared with 4.
  Directory().AddText("CN=srv1.O=org", "entryFlags", "12");
  struct Case {
    const char* object;
    bool container;
    uint32_t code;
  } cases[] = {
      {"OU=ou.O=org", true, 0},
      {"CN=srv1.O=org", true, 0},
      {"CN=other.OU=ou.O=org", false, 0},             // 3: bit 0x4 clear; the 4 after it unread
      {"O=org", false, 0xFFFFFFFF},                    // not a number: the parse's code
      {"CN=admin.OU=ou.O=org", false, 0xEB4ED063},     // no value
      {"CN=nobody.OU=ou.O=org", false, 0xEB4ED062},    // no such object
  };
  int32_t context = LoginContext(kUser);
  ASSERT_NE(context, TKC_NO_CONTEXT);
  for (const Case& c : cases) {
    // Starts at a value that no row expects, so a successful call has to write 0 itself.
    uint32_t code = 1;
    EXPECT_EQ(tvrbs::isEntryContainer(context, U16(c.object), &code), c.container) << c.object;
    EXPECT_EQ(code, c.code) << c.object;
  }
  // Starts at 0 here for the opposite reason: the failure has to be written.
  uint32_t code = 0;
  EXPECT_FALSE(tvrbs::isEntryContainer(TKC_NO_CONTEXT, u"OU=ou.O=org", &code));
  EXPECT_EQ(code, 0xEB4ED051u);
  // The test took this context itself, so it has to free it before the tear-down counts what is
  // left.
  TKCFreeContext(context);
}

}  // namespace
}  // namespace tvtest
