// Start and stop of the checker, its information list, and checks on many
// threads at once.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "fixture.h"
#include "kel/service_module.h"
#include "xml_dump.h"

namespace guardtest {
namespace {

using tvguard::ClearThreadErrors;
using tvguard::kAccessDenied;
using tvguard::kOnlineWhileOffline;
using tvguard::ParseInt32;
using tvguard::Utf8;

// Publishes events to registered methods and checks whether the guard refuses them while it is
// started twice, stopped, restarted, loaded as a separate library and used from four threads. The
// constructor enters both methods in the manager's registry and in the tool's subscriptions.
// Closing the directory shows whether checks are active, since an ONLINE method is then refused.
class GuardModuleTest : public GuardTest {
 protected:
  GuardModuleTest() {
    mgr.Register("kastrin.test.pubOn", "ONLINE", std::string("Public"));
    mgr.Register("kastrin.test.roleOn", "ONLINE", std::string(kRoleTask));
    tool.Subscribe("kastrin.test.pubOn");
    tool.Subscribe("kastrin.test.roleOn");
  }
};

TEST_F(GuardModuleTest, StartIsIdempotentAndStopEndsTheChecks) {
  void* first = secureInit();
  // Starts are not counted: the repeated call hands back the same pointer, and the single stop
  // below ends the checks.
  EXPECT_EQ(secureInit(), first);
  SetDirectoryOpen(false);
  EXPECT_EQ(Publish("kastrin.test.pubOn", "Envelix", kUserConn).code, kOnlineWhileOffline);

  secureDestroy();
  // The directory is still closed, so an active checker would refuse this event. The unchanged
  // count shows that the manager was not even asked.
  int asked = mgr.Asked("kastrin.tulvane.tvtoolsmgr.geteventpriority");
  Outcome o = Publish("kastrin.test.pubOn", "Envelix", kUserConn);
  EXPECT_FALSE(o.terminated);
  EXPECT_TRUE(o.ran);
  EXPECT_EQ(mgr.Asked("kastrin.tulvane.tvtoolsmgr.geteventpriority"), asked);

  // A second start after a stop checks again.
  ASSERT_NE(secureInit(), nullptr);
  EXPECT_EQ(Publish("kastrin.test.pubOn", "Envelix", kUserConn).code, kOnlineWhileOffline);
}

// The placed module, loaded by path and started by name as the host does.
TEST_F(GuardModuleTest, LoadsByPathAsTheHostDoes) {
  const char* build = std::getenv("TULVANE_BUILD_DIR");
  if (build == nullptr) GTEST_SKIP() << "TULVANE_BUILD_DIR is not set (run through ctest)";
  // With both copies started, a refusal would not show which one made it.
  secureDestroy();  // the copy built into this test steps aside
  std::string path = std::string(build) + "/lib/axd-modules/tulvane/libtulvaneguard.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto init = reinterpret_cast<void* (*)()>(dlsym(module, "secureInit"));
  auto destroy = reinterpret_cast<void (*)()>(dlsym(module, "secureDestroy"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(destroy, nullptr);
  ASSERT_NE(init(), nullptr);
  SetDirectoryOpen(false);
  Outcome o = Publish("kastrin.test.pubOn", "Envelix", kUserConn);
  // The stop comes before dlclose, which may unmap code that a live subscription would still call.
  // The outcome is already held in o.
  destroy();
  dlclose(module);
  EXPECT_TRUE(o.terminated);
  EXPECT_EQ(o.code, kOnlineWhileOffline);
  EXPECT_EQ(o.description, "The directory is closed");
}

TEST_F(GuardModuleTest, InformationList) {
  KelDOMElement answer = KelRequestInformationList(KelNameToTag("tulvaneguard"));
  ASSERT_NE(answer, nullptr);
  KelDOMElement list = answer.get(0x40023);
  ASSERT_NE(list, nullptr);
  std::string xml = tvmsgtest::DumpXml(list);
  for (const char* label : {"Demo Service", "DLL", "Init Func", "Destroy Func"}) {
    // Including the tags demands an element whose whole text is the label, not a longer text
    // containing it.
    EXPECT_NE(xml.find(std::string("<Demo>") + label + "</Demo>"), std::string::npos) << xml;
  }
}

// Role checks from several threads at once: each verdict belongs to its own
// caller.
TEST_F(GuardModuleTest, ConcurrentChecksKeepTheirOwnVerdicts) {
  SetDirectoryOpen(true);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int connection = t % 2 == 0 ? kUserConn : kOtherConn;
      // Threads 0 and 2 expect a pass, 1 and 3 a refusal, so 100 checks with opposite verdicts can
      // overlap.
      int32_t want = t % 2 == 0 ? 0 : kAccessDenied;
      for (int i = 0; i < 25; ++i) {
        KelEvent event(KelGetObject(0x400e4, KelNameToTag("Envelix")));
        event.setAction(KelString("kastrin.test.roleOn"));
        KelDOMElement params(KelGetObject(0x40010, 0));
        params.setNodeName(KelString("params"));
        params.set(KelString("Connection"), connection);
        event.setParameters(params);
        event.publish();
        ClearThreadErrors();
        KelDOMElement error = event.getParameters().get(KelString("TVX:XError"));
        int32_t got = 0;
        if (error != nullptr) {
          ParseInt32(Utf8(error.getAttribute(KelString("TVX:ErrorCode"))), &got);
        }
        // A missing error element leaves got at 0, a pass. Code and terminated flag must both fit:
        // a refusal code on an event that was not terminated counts as wrong.
        if (got != want || (event.terminated() != 0) != (want != 0)) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace guardtest
