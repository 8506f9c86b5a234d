// "serverinfo", "preparetoshutdown" and the "loggermgr" pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kel/debug.h"
#include "support/conn_test_base.h"
#include "tree/tkc.h"

namespace tvtest {
namespace {

class ConnServerInfo : public ConnTest {};

TEST_F(ConnServerInfo, NamesInTheClientsCodePageWithTheirNul) {
  Call call(wsdouble::OpenSession());
  EXPECT_EQ(call.Run(CM_serverinfo), 0u);
  // The explicit count takes in the literal's NUL: 20 characters plus 1 make 21 bytes, and "TREE"
  // makes 5.
  EXPECT_EQ(call.Bytes("ServerDN"), std::string("CN=srv1.O=org.T=TREE", 21));
  EXPECT_EQ(call.Bytes("TreeName"), std::string("TREE", 5));
}

TEST_F(ConnServerInfo, FailuresAnswerTheirCodeWithoutNames) {
  struct Case {
    const char* call;  // the client call that fails, or "session"
    int code;
    uint32_t answer;
    bool serverName;  // "ServerDN" still written
  } cases[] = {
      {"TKCCreateContext", DS_ERR_NO_MEMORY, static_cast<uint32_t>(DS_ERR_NO_MEMORY), false},
      {"TKCConnectToReferral", -625, static_cast<uint32_t>(-625), false},
      {"TKCLoginAsPublic", -669, static_cast<uint32_t>(-669), false},
      {"session", -7887, static_cast<uint32_t>(-7887), false},
      {"TKCGetServerName", -601, static_cast<uint32_t>(-601), false},
      {"TKCPing", -625, static_cast<uint32_t>(-625), false},
  };
  // Each round plants one fault and runs a fresh call on a new session. The fixture's teardown
  // then proves that the error paths gave back their contexts and message sessions.
  for (const Case& k : cases) {
    if (std::string(k.call) == "session") {
      // Opening a message session is no directory client call, so its fault is planted in the
      // message library double.
      FailNextSession(k.code);
    } else if (!Directory().FailNext(k.call, k.code)) {
      // Leaves the whole test, the long-name check below included, when the directory cannot plant
      // faults.
      GTEST_SKIP();
    }
    Call call(wsdouble::OpenSession());
    EXPECT_EQ(call.Run(CM_serverinfo), k.answer) << k.call;
    EXPECT_EQ(call.Has("ServerDN"), k.serverName) << k.call;
    EXPECT_FALSE(call.Has("TreeName"));
  }
  // A server name that does not fit 256 bytes is refused, not cut.
  Directory().Reset("TREE", "CN=" + std::string(240, 's') + ".O=org");
  // The name is one byte too long: 3 + 240 + 6 characters, 7 more for ".T=TREE" make 256, and the
  // NUL makes 257.
  Call tooLong(wsdouble::OpenSession());
  EXPECT_EQ(tooLong.Run(CM_serverinfo), 0xEB4ED014);
  EXPECT_FALSE(tooLong.Has("ServerDN"));
}

class ConnShutdown : public ConnTest {};

TEST_F(ConnShutdown, ClosesTheDataStoreForItsNameOrAStar) {
  struct Case {
    std::vector<const char*> names;
    int stops;
  } cases[] = {
      {{"DataManager"}, 1}, {{"Other", "*"}, 1}, {{"Other"}, 0}, {{}, 0},
      {{"datamanager"}, 0},  // exact names only
  };
  for (const Case& k : cases) {
    // The stop counter runs on across cases and tests, so only the difference counts.
    int before = DataStoreStops();
    Call call;
    for (size_t i = 0; i < k.names.size(); ++i) {
      // The index stores the names as separate values of one "ModuleName" child, which lets the
      // star in second place be found. With no names the child is absent.
      call.params.set(KelString("ModuleName"), KelString(k.names[i]), static_cast<int>(i));
    }
    EXPECT_EQ(call.Run(SD_preparetoshutdown), 0u);
    EXPECT_EQ(DataStoreStops() - before, k.stops) << k.names.size();
    std::vector<std::string> log = KelDebugRecentLog();
    ASSERT_FALSE(log.empty());
    // The message is expected in every case, even where the store is not stopped, so it is no sign
    // of a stop.
    EXPECT_NE(log.back().find("DataManager is shutting down."), std::string::npos);
  }
}

TEST_F(ConnShutdown, StatusLogHandleIsKeptAndHandedBack) {
  Call first;
  EXPECT_EQ(first.Run(LM_getStatusLogModHandle), 0u);
  EXPECT_FALSE(first.Has("statusLogModHandle"));  // nothing before a set
  Call missing;
  EXPECT_EQ(missing.Run(LM_setStatusLogModHandle), 0xEB4ED006);
  Call set;
  // The value needs more than 32 bits, so a handle cut to an int on the way would fail the
  // comparison below.
  set.params.set(KelString("statusLogModHandle"), 0x1234567890L);
  EXPECT_EQ(set.Run(LM_setStatusLogModHandle), 0u);
  // A fresh call has empty parameters, so the value read back can only come from what the method
  // kept.
  Call get;
  EXPECT_EQ(get.Run(LM_getStatusLogModHandle), 0u);
  EXPECT_EQ(get.params.get(KelString("statusLogModHandle")).getLong(), 0x1234567890L);
}

}  // namespace
}  // namespace tvtest
