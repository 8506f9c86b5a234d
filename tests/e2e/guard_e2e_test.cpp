// Access control over HTTPS against arbolithd with the guardprobe plug-in in
// its tools directory: which caller reaches which kind of method, with the
// directory open and closed, and that nothing serves without the checker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "soap.h"
#include "suite_fixture.h"

namespace e2e {
namespace {

enum Caller { kUser, kAdmin };

struct Case {
  Caller caller;
  const char* method;  // after "kastrin.test.guardprobe."
  uint32_t code;       // 0: the method ran
};

// One server for the suite, with the test plug-in. A test that closes the
// directory opens it again; should it fail before that, its tear-down does.
class GuardE2eTest : public SuiteFixture<GuardE2eTest> {
 protected:
  static void SetUpTestSuite() {
    static const Layout layout{.guardprobe = true, .leaveOut = {}};
    suite_.Start(&layout);
  }
  void TearDown() override {
    if (closed_) {
      EXPECT_TRUE(server_->SignalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)"));
      closed_ = false;
    }
    SuiteFixture::TearDown();
  }
  void Close() {
    closed_ = true;
    ASSERT_TRUE(server_->SignalAndWait(SIGUSR1, "arbolithd: directory closed (code 0)")) << server_->out();
  }
  void Open() {
    ASSERT_TRUE(server_->SignalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)")) << server_->out();
    closed_ = false;
  }

  // Each case on a new client, so each logs in with the directory as it is now.
  void Expect(const Case& c) {
    std::string method = std::string("kastrin.test.guardprobe.") + c.method;
    SCOPED_TRACE(method + (c.caller == kUser ? " as user" : " as admin"));
    SoapClient client(*server_, c.caller == kUser ? kUserName : kAdminName,
                      c.caller == kUser ? kUserPassword : server_->password);
    Response r = client.Call(method);
    ASSERT_EQ(r.status, 200) << r.body;
    if (c.code == 0) {
      EXPECT_EQ(ElementText(r.body, "GUARDPROBE:Ran"), method) << r.body;
    } else {
      EXPECT_EQ(ErrorCode(r.body), static_cast<int32_t>(c.code)) << r.body;
      EXPECT_EQ(r.body.find("GUARDPROBE:Ran"), std::string::npos) << r.body;
      EXPECT_FALSE(ElementText(r.body, "TVX:ErrorDescription").empty()) << r.body;
    }
  }

  static bool closed_;
};

bool GuardE2eTest::closed_ = false;

TEST_F(GuardE2eTest, DirectoryOpen) {
  const Case cases[] = {
      {kUser, "roleOnline", 0},              // the operator role grants "Sync Repair"
      {kAdmin, "backupOnline", 0},
      {kUser, "publicOnline", 0},
      {kUser, "internalOffline", 0xEB4ED01D},
      {kAdmin, "internalOnline", 0xEB4ED01D},
  };
  for (const Case& c : cases) Expect(c);

  // A name nobody registered never runs: the service refuses a name it has
  // never seen, the checker one that the registry does not know (0xEB4ED01B).
  SoapClient user(*server_, kUserName, kUserPassword);
  Response r = user.Call("kastrin.test.guardprobe.none");
  EXPECT_EQ(r.body.find("GUARDPROBE:Ran"), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.find("<SOAP-ENV:Fault>") != std::string::npos ||
              ErrorCode(r.body) == static_cast<int32_t>(0xEB4ED01B))
      << r.body;
}

// A user whose roles hold other tasks is plainly denied, even though the
// last directory read of the search (the container's roles) found nothing.
TEST_F(GuardE2eTest, UserWithoutTheRoleTaskIsDenied) {
  SoapClient user(*server_, kUserName, kUserPassword);
  Response r = user.Call("kastrin.test.guardprobe.backupOnline");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("GUARDPROBE:Ran"), std::string::npos) << r.body;
  Expect({kUser, "backupOnline", 0xEB4ED01E});
}

TEST_F(GuardE2eTest, DirectoryClosed) {
  ASSERT_NO_FATAL_FAILURE(Close());
  const Case closed[] = {
      // The administrator who logs in now has the offline identity.
      {kAdmin, "roleOffline", 0},
      {kAdmin, "roleOnline", 0xEB4ED023},
      {kAdmin, "publicOnline", 0xEB4ED01C},
  };
  for (const Case& c : closed) Expect(c);
  // A user's login needs the directory's store, which is closed.
  SoapClient user(*server_, kUserName, kUserPassword);
  EXPECT_EQ(user.Call("kastrin.test.guardprobe.publicOffline").status, 401);

  ASSERT_NO_FATAL_FAILURE(Open());
  const Case reopened[] = {
      {kUser, "publicOnline", 0},
      {kUser, "roleOffline", 0},
      {kAdmin, "backupOnline", 0},
  };
  for (const Case& c : reopened) Expect(c);
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

TEST(GuardE2eStart, WithoutTheCheckerNothingServes) {
  TempDir dir;
  Layout layout{.guardprobe = true, .leaveOut = {"libtulvaneguard.so"}};
  Server server(dir.path(), &layout);
  server.httpPort = tvtest::FreeLoopbackPort();
  server.httpsPort = tvtest::FreeLoopbackPort();
  const int http = server.httpPort, https = server.httpsPort;
  std::string why;
  ASSERT_FALSE(server.Start(&why)) << server.out();
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.err().find("start failed"), std::string::npos) << server.err();
  EXPECT_EQ(server.out().find("arbolithd: serving"), std::string::npos) << server.out();
  EXPECT_FALSE(Listening(http));
  EXPECT_FALSE(Listening(https));
  EXPECT_EQ(server.SanitizerReport(), "");
}

}  // namespace
}  // namespace e2e
