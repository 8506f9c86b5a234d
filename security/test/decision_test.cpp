// The decision table of both checks, walked case by case against the manager
// double, the real agent state and connection table.
#include <string>
#include <vector>

#include "fixture.h"
#include "tree/conntbl.h"

namespace guardtest {
namespace {

using tvguard::kAccessDenied;
using tvguard::kBadAccessReply;
using tvguard::kInternalFromRemote;
using tvguard::kInternalToRemote;
using tvguard::kNoPriority;
using tvguard::kNoServerDN;
using tvguard::kNoServerInfo;
using tvguard::kNoTask;
using tvguard::kOnlineWhileOffline;
using tvguard::kRoleTaskWhileOffline;
using tvguard::kServerAdminOnline;

constexpr const char* kRemote = "Envelix";
constexpr const char* kLocal = "mendkit";

// Methods of the double's registry.
void FillRegistry(ManagerDouble& mgr, Tool& tool) {
  struct Row {
    const char* method;
    const char* priority;
    const char* task;  // null: registered without a task
  };
  const Row rows[] = {
      {"kastrin.test.pubOn", "ONLINE", "Public"},
      {"kastrin.test.pubOff", "OFFLINE", "Public"},
      {"kastrin.test.pubOnLower", "online", "PUBLIC"},
      {"kastrin.test.intOn", "ONLINE", "Internal"},
      {"kastrin.test.intOff", "OFFLINE", "internal"},
      {"kastrin.test.roleOn", "ONLINE", kRoleTask},
      {"kastrin.test.roleOff", "OFFLINE", kRoleTask},
      {"kastrin.test.noTask", "OFFLINE", nullptr},
  };
  for (const Row& r : rows) {
    mgr.Register(r.method, r.priority,
                 r.task == nullptr ? std::nullopt : std::optional<std::string>(r.task));
    tool.Subscribe(r.method);
  }
  tool.Subscribe("kastrin.test.unknown");
}

enum class Access { kNone, kAsked };

struct PublicationCase {
  const char* name;
  const char* method;
  const char* owner;
  bool open;          // directory open
  int connection;     // -1: no "Connection"
  int32_t expected;   // 0: the event passes and is delivered
  Access access;      // whether the access check was asked
  const char* logged; // the reason logged with the refusal, or null for none
};

const PublicationCase kPublication[] = {
    // Public methods: only the priority against the directory counts.
    {"public offline method, closed", "kastrin.test.pubOff", kRemote, false, kUserConn, 0, Access::kNone, nullptr},
    {"public online method, closed", "kastrin.test.pubOn", kRemote, false, kUserConn, kOnlineWhileOffline, Access::kNone, "Can not publish an online event when ds is offline"},
    {"public online method, open", "kastrin.test.pubOn", kRemote, true, kUserConn, 0, Access::kNone, nullptr},
    {"priority and task ignore case", "kastrin.test.pubOnLower", kLocal, false, -1, kOnlineWhileOffline, Access::kNone, "Can not publish an online event when ds is offline"},
    // Internal methods: local publishers only, and online ones need the directory.
    {"internal from remote", "kastrin.test.intOff", kRemote, false, kUserConn, kInternalFromRemote, Access::kNone, "publisher is remote for a local only event"},
    {"internal from remote, open", "kastrin.test.intOn", kRemote, true, kUserConn, kInternalFromRemote, Access::kNone, "publisher is remote for a local only event"},
    {"internal offline from local, closed", "kastrin.test.intOff", kLocal, false, -1, 0, Access::kNone, nullptr},
    {"internal online from local, closed", "kastrin.test.intOn", kLocal, false, -1, kOnlineWhileOffline, Access::kNone, "Can not publish an online event when ds is offline"},
    // Role tasks.
    {"role granted", "kastrin.test.roleOn", kRemote, true, kUserConn, 0, Access::kAsked, nullptr},
    {"role not granted", "kastrin.test.roleOn", kRemote, true, kOtherConn, kAccessDenied, Access::kAsked, "RBS failed access"},
    {"role task while closed", "kastrin.test.roleOn", kRemote, false, kUserConn, kRoleTaskWhileOffline, Access::kNone, "DS is unavailable to verify credentials"},
    {"offline role task while closed", "kastrin.test.roleOff", kRemote, false, kUserConn, kRoleTaskWhileOffline, Access::kNone, "DS is unavailable to verify credentials"},
    {"server admin, offline method, closed", "kastrin.test.roleOff", kRemote, false, kAdminConn, 0, Access::kNone, nullptr},
    {"server admin, online method", "kastrin.test.roleOn", kRemote, false, kAdminConn, kServerAdminOnline, Access::kNone, "sadmin can only be used for offline events when ds is offline"},
    {"server admin while open", "kastrin.test.roleOff", kRemote, true, kAdminConn, kServerAdminOnline, Access::kNone, "sadmin can only be used for offline events when ds is offline"},
    // No identity on the connection: nobody holds a role.
    {"role task without connection", "kastrin.test.roleOn", kRemote, true, -1, kAccessDenied, Access::kNone, "RBS failed access"},
    {"role task on unbound connection", "kastrin.test.roleOff", kLocal, true, kUnboundConn, kAccessDenied, Access::kNone, "RBS failed access"},
    // Methods the registry does not know.
    {"unknown method from remote", "kastrin.test.unknown", kRemote, true, kUserConn, kNoTask, Access::kNone, nullptr},
    // Without subscribers only the check before publication sees it.
    {"unknown method from remote, nobody subscribed", "kastrin.test.nobody", kRemote, true, kUserConn, kNoTask, Access::kNone, nullptr},
    {"method without task from remote", "kastrin.test.noTask", kRemote, true, kUserConn, kNoTask, Access::kNone, nullptr},
    {"unknown method from local", "kastrin.test.unknown", kLocal, false, -1, 0, Access::kNone, nullptr},
    {"method without task from local", "kastrin.test.noTask", kLocal, false, -1, 0, Access::kNone, nullptr},
};

class GuardDecisionTest : public GuardTest {
 protected:
  GuardDecisionTest() { FillRegistry(mgr, tool); }
};

TEST_F(GuardDecisionTest, PublicationTable) {
  for (const PublicationCase& c : kPublication) {
    SCOPED_TRACE(c.name);
    SetDirectoryOpen(c.open);
    int asked = mgr.Asked("kastrin.tulvane.rbs.checkAccess");
    int delivered = tool.Deliveries();
    Outcome o = Publish(c.method, c.owner, c.connection);

    EXPECT_EQ(mgr.Asked("kastrin.tulvane.rbs.checkAccess") - asked, c.access == Access::kAsked ? 1 : 0);
    if (c.expected == 0) {
      EXPECT_FALSE(o.terminated);
      EXPECT_FALSE(o.hasError);
      EXPECT_EQ(tool.Deliveries() - delivered, 1);
      EXPECT_TRUE(o.ran);
    } else {
      EXPECT_TRUE(o.terminated);
      EXPECT_TRUE(o.hasError);
      EXPECT_EQ(o.code, c.expected);
      EXPECT_EQ(tool.Deliveries(), delivered);
      EXPECT_FALSE(o.ran);
    }
    if (c.logged == nullptr) {
      EXPECT_TRUE(o.log.empty()) << o.log.front();
    } else {
      ASSERT_EQ(o.log.size(), 1u);
      EXPECT_EQ(o.log[0], std::string(c.logged) + " - Terminating event: " + c.method);
    }
  }
}

// A refused right is logged with the name bound to the connection and the
// client's address (no HTTP stack in this test: none known); a granted one
// and a refusal that is no right's are not.
TEST_F(GuardDecisionTest, ARefusedRightIsLoggedWithWhoAsked) {
  SetDirectoryOpen(true);
  const uint16_t name[] = {'u', 's', 'e', 'r', '.', 'o', 'r', 'g', '\n', 0};
  ASSERT_EQ(ConnTblSetConnIdentity(kOtherConn, 0x2346, name), 0);
  const std::string method = "kastrin.test.roleOn";
  EXPECT_EQ(Publish(method, kRemote, kOtherConn).refusals,
            std::vector<std::string>{"Refused " + method + " (" + std::to_string(kAccessDenied) +
                                     ") for user \"user.org?\" from an unknown address"});
  EXPECT_EQ(Publish(method, kRemote, kUnboundConn).refusals,
            std::vector<std::string>{"Refused " + method + " (" + std::to_string(kAccessDenied) +
                                     ") for user \"\" from an unknown address"});
  EXPECT_TRUE(Publish(method, kRemote, kUserConn).refusals.empty());
  EXPECT_TRUE(Publish("kastrin.test.unknown", kRemote, kUserConn).refusals.empty());
  SetDirectoryOpen(false);
  EXPECT_EQ(Publish(method, kRemote, kOtherConn).refusals.size(), 1u);
}

// The role check's request, as the access check receives it.
TEST_F(GuardDecisionTest, RoleCheckAsksWithServerScopeAndInheritance) {
  SetDirectoryOpen(true);
  mgr.SetServerDN(std::string("CN=SERVER.OU=east.O=org"));
  ASSERT_FALSE(Publish("kastrin.test.roleOn", kRemote, kUserConn).terminated);
  std::map<std::string, std::string> req = mgr.LastAccessRequest();
  EXPECT_EQ(req["Connection"], std::to_string(kUserConn));
  EXPECT_EQ(req["RBS:taskName"], kRoleTask);
  EXPECT_EQ(req["RBS:scopeName"], "CN=SERVER.OU=east.O=org");
  EXPECT_EQ(req["RBS:inherit"], "yes");

  // A name longer than the buffer is cut, never read past.
  mgr.SetServerDN(std::string(300, 'x'));
  ASSERT_FALSE(Publish("kastrin.test.roleOn", kRemote, kUserConn).terminated);
  EXPECT_EQ(mgr.LastAccessRequest()["RBS:scopeName"], std::string(256, 'x'));
}

struct AccessCase {
  const char* name;
  AccessAnswer answer;
  int32_t expected;
  bool logged;
};

TEST_F(GuardDecisionTest, AccessAnswers) {
  const AccessCase cases[] = {
      {"grant in any case", {"Grant", "0"}, 0, false},
      {"deny without a code of its own", {"deny", "0"}, kAccessDenied, true},
      {"deny with a code", {"deny", "-601"}, -601, false},
      {"grant that carries a code", {"grant", "-347156390"}, -347156390, false},
      {"no answer element", {std::nullopt, "0"}, kBadAccessReply, false},
      {"empty answer", {"", "0"}, kBadAccessReply, false},
      {"code that is no number", {"grant", "12abc"}, kBadAccessReply, false},
  };
  SetDirectoryOpen(true);
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.ForceAccess(c.answer);
    Outcome o = Publish("kastrin.test.roleOn", kRemote, kUserConn);
    EXPECT_EQ(o.terminated, c.expected != 0);
    EXPECT_EQ(o.code, c.expected);
    EXPECT_EQ(o.log.size(), c.logged ? 1u : 0u);
  }
}

// Answers that do not come back. Each case starts from a fresh double state.
TEST_F(GuardDecisionTest, AnswersThatDoNotComeBack) {
  struct Case {
    const char* name;
    const char* dropped;  // the manager method whose answer loses its parameters
    int skip;             // requests of it answered normally first
    const char* method;
    int32_t expected;
  };
  const Case cases[] = {
      {"priority query", "kastrin.tulvane.tvtoolsmgr.geteventpriority", 0, "kastrin.test.pubOff", kNoPriority},
      {"task query before publication", "kastrin.tulvane.tvtoolsmgr.geteventtask", 0, "kastrin.test.pubOff", kNoTask},
      // The check before delivery takes the task that the check before
      // publication found (RegistryAnswersAreRememberedUntilItMayChange).
      {"server information", "kastrin.tulvane.connmgr.serverinfo", 0, "kastrin.test.roleOn", kNoServerInfo},
      {"access check", "kastrin.tulvane.rbs.checkAccess", 0, "kastrin.test.roleOn", kBadAccessReply},
  };
  SetDirectoryOpen(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.DropParameters(c.dropped, c.skip);
    int delivered = tool.Deliveries();
    Outcome o = Publish(c.method, kLocal, kUserConn);
    EXPECT_TRUE(o.terminated);
    EXPECT_EQ(o.code, c.expected);
    EXPECT_TRUE(o.log.empty());
    EXPECT_EQ(tool.Deliveries(), delivered);
  }
  mgr.DropParameters("");
  mgr.SetServerDN(std::nullopt);
  int asked = mgr.Asked("kastrin.tulvane.rbs.checkAccess");
  EXPECT_EQ(Publish("kastrin.test.roleOn", kLocal, kUserConn).code, kNoServerDN);
  EXPECT_EQ(mgr.Asked("kastrin.tulvane.rbs.checkAccess"), asked);
}

// The priority and task of a method are asked once and then remembered, the
// task also carried from the check before publication to the check before
// delivery, until an action that may change the registry passes the check
// before publication (whoever publishes it); while its event lives nothing
// is remembered.
TEST_F(GuardDecisionTest, RegistryAnswersAreRememberedUntilItMayChange) {
  const std::string kPriority = "kastrin.tulvane.tvtoolsmgr.geteventpriority";
  const std::string kTask = "kastrin.tulvane.tvtoolsmgr.geteventtask";
  auto asked = [&] { return mgr.Asked(kPriority) + mgr.Asked(kTask); };
  auto change = [](const char* action, const char* owner) {
    KelEvent event(KelGetObject(0x400e4, KelNameToTag(owner)));
    event.setAction(KelString(action));
    return event;
  };
  struct Case {
    const char* action;
    const char* owner;
    bool forgets;
  };
  const Case cases[] = {
      {"kastrin.tulvane.tvtoolsmgr.registertvtool", kLocal, true},
      {"kastrin.tulvane.tvtoolsmgr.deregistertvtool", kLocal, true},
      {"kastrin.tulvane.tvtoolsmgr.registertvtoolevents", kLocal, true},
      {"kastrin.tulvane.tvtoolsmgr.deregistertvtoolevents", kLocal, true},
      {"kastrin.tulvane.tvtoolsmgr.loadtvtool", kRemote, true},
      {"kastrin.tulvane.tvtoolsmgr.unloadtvtool", kRemote, true},
      {"kastrin.tulvane.tvtoolsmgr.loadalltvtools", "tulvane", true},  // an exempt owner
      {"kastrin.tulvane.tvtoolsmgr.unloadalltvtools", "tulvane", true},
      {"kastrin.tulvane.tvtoolsmgr.listregisteredtvtools", kRemote, false},
      {"kastrin.tulvane.tvtoolsmgr.geteventtask", "TulvaneMgr", false},
      {"kastrin.tulvane.other.registertvtool", kLocal, false},
  };
  SetDirectoryOpen(false);
  ASSERT_FALSE(Publish("kastrin.test.pubOff", kRemote, kUserConn).terminated);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    int before = asked();
    ASSERT_FALSE(Publish("kastrin.test.pubOff", kRemote, kUserConn).terminated);
    EXPECT_EQ(asked(), before);  // remembered, before delivery too
    {
      KelEvent event = change(c.action, c.owner);
      event.publish();
      tvguard::ClearThreadErrors();
      // What the change did to the registry.
      mgr.Register("kastrin.test.pubOff", "OFFLINE", "Internal");
      for (int i = 0; i < 2; ++i) {
        before = asked();
        Outcome o = Publish("kastrin.test.pubOff", kRemote, kUserConn);
        EXPECT_EQ(o.code, c.forgets ? kInternalFromRemote : 0);
        EXPECT_EQ(asked() - before, c.forgets ? 2 : 0);  // asked while the change lives
      }
    }
    before = asked();
    Outcome o = Publish("kastrin.test.pubOff", kRemote, kUserConn);
    EXPECT_EQ(o.code, c.forgets ? kInternalFromRemote : 0);
    EXPECT_EQ(asked() - before, c.forgets ? 2 : 0);  // once more after it ended...
    before = asked();
    EXPECT_EQ(Publish("kastrin.test.pubOff", kRemote, kUserConn).code, o.code);
    EXPECT_EQ(asked(), before);  // ...and then remembered again
    // Back to how it was, through a change.
    mgr.Register("kastrin.test.pubOff", "OFFLINE", "Public");
    change("kastrin.tulvane.tvtoolsmgr.registertvtool", kLocal).publish();
    tvguard::ClearThreadErrors();
    ASSERT_FALSE(Publish("kastrin.test.pubOff", kRemote, kUserConn).terminated);
  }
}

// A change that begins, ends and is noticed by another check while an
// answer is on its way back: that answer is from before the change and is
// not remembered.
TEST_F(GuardDecisionTest, AnAnswerFromBeforeAChangeIsNotRemembered) {
  const std::string kTask = "kastrin.tulvane.tvtoolsmgr.geteventtask";
  SetDirectoryOpen(false);
  bool changed = false;
  mgr.OnAnswered([&](const std::string& method) {
    if (method != kTask || changed) return;
    changed = true;
    mgr.Register("kastrin.test.pubOff", "OFFLINE", "Internal");
    KelEvent event(KelGetObject(0x400e4, KelNameToTag(kLocal)));
    event.setAction(KelString("kastrin.tulvane.tvtoolsmgr.deregistertvtool"));
    event.publish();
    event = KelEvent();
    tvguard::ClearThreadErrors();
    Publish("kastrin.test.intOff", kLocal, -1);  // its checks see the change ended
  });
  Publish("kastrin.test.pubOff", kRemote, kUserConn);
  mgr.OnAnswered(nullptr);
  ASSERT_TRUE(changed);
  EXPECT_EQ(Publish("kastrin.test.pubOff", kRemote, kUserConn).code, kInternalFromRemote);
}

// The task carried to the check before delivery is the one of that very
// event: the role check publishes events of its own between the two checks
// (here Internal ones), and a remote subscriber of the role method still
// receives it.
TEST_F(GuardDecisionTest, TheCarriedTaskBelongsToItsEvent) {
  mgr.Register("kastrin.tulvane.connmgr.serverinfo", "OFFLINE", "Internal");
  mgr.Register("kastrin.tulvane.rbs.checkAccess", "OFFLINE", "Internal");
  Tool soap("Envelix");
  soap.Subscribe("kastrin.test.roleOn");
  SetDirectoryOpen(true);
  for (int i = 0; i < 2; ++i) {  // asked, then remembered
    SCOPED_TRACE(i);
    int asked = mgr.Asked("kastrin.tulvane.rbs.checkAccess");
    Outcome o = Publish("kastrin.test.roleOn", kRemote, kUserConn);
    EXPECT_FALSE(o.terminated);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(mgr.Asked("kastrin.tulvane.rbs.checkAccess") - asked, 1);
    EXPECT_EQ(soap.Deliveries(), i + 1);
  }
}

// The modules of the toolbox itself pass both checks without a question.
TEST_F(GuardDecisionTest, ExemptOwnersAreNotChecked) {
  Tool soap("Envelix");
  soap.Subscribe("kastrin.test.intOn");
  SetDirectoryOpen(false);
  for (const char* owner : {"tulvaneguard", "tulvane", "tulvanemsg", "glossar", "logger",
                            "TulvaneMgr", "soapgate"}) {
    SCOPED_TRACE(owner);
    int priority = mgr.Asked("kastrin.tulvane.tvtoolsmgr.geteventpriority");
    int task = mgr.Asked("kastrin.tulvane.tvtoolsmgr.geteventtask");
    Outcome o = Publish("kastrin.test.intOn", owner, -1);
    EXPECT_FALSE(o.terminated);
    EXPECT_TRUE(o.ran);
    EXPECT_EQ(mgr.Asked("kastrin.tulvane.tvtoolsmgr.geteventpriority"), priority);
    EXPECT_EQ(mgr.Asked("kastrin.tulvane.tvtoolsmgr.geteventtask"), task);
  }
  EXPECT_EQ(soap.Deliveries(), 7);
}

// Before delivery an "Internal" method is kept away from the SOAP server
// service, whoever published it; other methods reach every subscriber.
TEST_F(GuardDecisionTest, DeliveryTable) {
  struct Case {
    const char* name;
    const char* method;
    bool soapSubscribed;  // the SOAP service is the second of three subscribers
    int32_t expected;
  };
  const Case cases[] = {
      {"internal, local subscribers", "kastrin.test.intOff", false, 0},
      {"internal, one subscriber is the SOAP service", "kastrin.test.intOff", true, kInternalToRemote},
      {"public, one subscriber is the SOAP service", "kastrin.test.pubOff", true, 0},
      {"unknown method, one subscriber is the SOAP service", "kastrin.test.unknown", true, 0},
  };
  SetDirectoryOpen(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool soap(c.soapSubscribed ? "Envelix" : "vaultkit");
    Tool third("schemakit");
    soap.Subscribe(c.method);
    third.Subscribe(c.method);
    int delivered = tool.Deliveries();
    Outcome o = Publish(c.method, kLocal, -1);
    EXPECT_EQ(o.code, c.expected);
    EXPECT_EQ(o.terminated, c.expected != 0);
    EXPECT_TRUE(o.log.empty());
    int reached = c.expected == 0 ? 1 : 0;
    EXPECT_EQ(tool.Deliveries() - delivered, reached);
    EXPECT_EQ(soap.Deliveries(), reached);
    EXPECT_EQ(third.Deliveries(), reached);
  }
}

}  // namespace
}  // namespace guardtest
