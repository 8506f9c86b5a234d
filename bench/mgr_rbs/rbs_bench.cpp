// The access check against a directory of 10,000 users and 100 roles.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/directory_fixture.h"
#include "support/manager_doubles.h"
#include "support/webspine_double.h"
#include "tree/agent.h"

namespace {

using tvtest::AddMember;
using tvtest::AddRole;
using tvtest::AddScope;
using tvtest::AddUser;
using tvtest::AssignRole;
using tvtest::Call;
using tvtest::Directory;
using tvtest::LoginContext;
using tvtest::LoginRoute;

// kUsers is a multiple of kRoles, so u % kRoles spreads the users evenly, 100 to a role. kSessions
// must not exceed kUsers, or sessions would be opened for users that were not added.
constexpr int kUsers = 10000;
constexpr int kRoles = 100;
constexpr int kSessions = 100;

// User 1234 becomes CN=u1234.OU=ou34.O=org; Sessions() adds one OU for each remainder.
std::string UserName(int u) {
  return "CN=u" + std::to_string(u) + ".OU=ou" + std::to_string(u % kRoles) + ".O=org";
}
std::string RoleName(int r) { return "CN=role" + std::to_string(r) + ".O=org"; }
std::string Task(int r) { return "Task " + std::to_string(r); }

// Builds the directory once; the sessions of the first kSessions users.
const std::vector<int32_t>& Sessions() {
  // The library may call a benchmark several times while it settles the iteration count; the
  // static keeps the directory and sessions across those calls and across the benchmarks.
  static std::vector<int32_t> sessions = [] {
    TreeAgentSetTreeName("TREE");
    Directory().Reset("TREE", "CN=srv1.O=org");
    Directory().AddEntry("O=org");
    for (int r = 0; r < kRoles; ++r) {
      Directory().AddEntry("OU=ou" + std::to_string(r) + ".O=org");
      AddRole(RoleName(r), Task(r));
      AddScope(RoleName(r), "O=org", 1, true);
      // Role r + 100 (task "Group r") is granted through group r.
      std::string groupRole = "CN=grole" + std::to_string(r) + ".O=org";
      std::string group = "CN=g" + std::to_string(r) + ".O=org";
      Directory().AddEntry(group);
      AddRole(groupRole, "Group " + std::to_string(r));
      AssignRole(group, groupRole);
      AddMember(groupRole, group, 1);
      AddScope(groupRole, "O=org", 1, true);
    }
    for (int u = 0; u < kUsers; ++u) {
      AddUser(UserName(u));
      AssignRole(UserName(u), RoleName(u % kRoles));
      AddMember(RoleName(u % kRoles), UserName(u), 1);
      // This value is the user's only tie to a "Group r" task: user 34 is in g34, and g34 is
      // assigned grole34, which holds "Group 34".
      Directory().AddName(UserName(u), "Group Membership",
                          "CN=g" + std::to_string(u % kRoles) + ".O=org");
    }
    std::vector<int32_t> out;
    for (int u = 0; u < kSessions; ++u) {
      int32_t c = wsdouble::OpenSession();
      std::string name = "u" + std::to_string(u) + ".ou" + std::to_string(u % kRoles) + ".org";
      wsdouble::BindUser(c, std::wstring(name.begin(), name.end()), LoginContext(UserName(u)));
      out.push_back(c);
    }
    return out;
  }();
  return sessions;
}

// An empty task asks for the task of the user's own role, "group" for the one held through the
// user's group, and other text is sent as it is. A null scope leaves the parameter out.
void Ask(benchmark::State& state, const std::string& task, const char* scope, const char* expect) {
  // The first call builds the directory here, before the loop starts the clock.
  const std::vector<int32_t>& sessions = Sessions();
  LoginRoute route;
  size_t i = 0;
  for (auto _ : state) {
    // Sessions were stored in user order, so u is both index and user number: iteration 134 uses
    // user 34 and asks for "Task 34".
    int u = static_cast<int>(i++ % kSessions);
    // The timing includes making the call and its parameters, as well as checking the answer.
    Call call(sessions[static_cast<size_t>(u)]);
    std::string t = task.empty() ? Task(u % kRoles) : task;
    if (task == "group") t = "Group " + std::to_string(u % kRoles);
    call.params.set(KelString("RBS:taskName"), KelString(t.c_str()));
    if (scope) call.params.set(KelString("RBS:scopeName"), KelString(scope));
    call.params.set(KelString("RBS:inherit"), KelString("yes"));
    call.Run(RBS_checkAccess);
    if (call.Text("RBS:access") != expect) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("unexpected answer");
      break;
    }
  }
}

void BM_GrantThroughUserRole(benchmark::State& state) {
  Ask(state, "", "CN=srv1.O=org.T=TREE", "grant");
}
void BM_GrantThroughGroup(benchmark::State& state) {
  Ask(state, "group", "CN=srv1.O=org.T=TREE", "grant");
}
void BM_GrantWithoutScope(benchmark::State& state) { Ask(state, "", nullptr, "grant"); }
// The directory holds only "Task 0" to "Task 99" and "Group 0" to "Group 99", so this name matches
// no role.
void BM_DenyNoRoleHoldsTheTask(benchmark::State& state) {
  Ask(state, "Unknown task", "CN=srv1.O=org.T=TREE", "deny");
}

BENCHMARK(BM_GrantThroughUserRole);
BENCHMARK(BM_GrantThroughGroup);
BENCHMARK(BM_GrantWithoutScope);
BENCHMARK(BM_DenyNoRoleHoldsTheTask);

}  // namespace
