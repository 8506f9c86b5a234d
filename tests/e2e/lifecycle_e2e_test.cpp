// arbolithd's life as a process: the first start seeds the data directory, a
// second start reuses it with the same password, and SIGTERM stops it with
// exit 0 and nothing reported by the sanitizers.
#include <gtest/gtest.h>

#include <string>

#include "server.h"
#include "soap.h"

namespace e2e {
namespace {

constexpr const char* kListTools = "kastrin.tulvane.tvtoolsmgr.listregisteredtvtools";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int StatusOf(const Server& server, const char* user, const std::string& password) {
  SoapClient client(server, user, password);
  return client.Call(kListTools, "<TVR:NamesOnly>true</TVR:NamesOnly>").status;
}

TEST(LifecycleE2e, SecondStartReusesTheDataAndStopsCleanly) {
  TempDir dir;
  Server server(dir.path());
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  const std::string password = server.password;
  ASSERT_FALSE(password.empty()) << server.out();
  EXPECT_EQ(StatusOf(server, kAdminName, password), 200);
  EXPECT_EQ(server.Stop(), 0) << server.err();
  EXPECT_NE(server.out().find("arbolithd: stopped"), std::string::npos);
  EXPECT_EQ(server.SanitizerReport(), "");

  server.httpPort = server.httpsPort = 0;
  ASSERT_TRUE(server.Start(&why)) << why;
  // The directory is reused: nothing is seeded, no new password printed.
  EXPECT_EQ(Count(server.out(), "administrator password:"), 1u) << server.out();
  EXPECT_EQ(Count(server.out(), "new directory"), 1u) << server.out();
  EXPECT_EQ(StatusOf(server, kAdminName, password), 200);
  EXPECT_EQ(StatusOf(server, kAdminName, password + "x"), 401);
  EXPECT_EQ(StatusOf(server, kUserName, kUserPassword), 200);
  EXPECT_EQ(server.Stop(), 0) << server.err();
  EXPECT_EQ(server.SanitizerReport(), "");
}

// A library that the start needs and that cannot load ends the start with
// the reason, rather than a server that answers every request empty.
TEST(LifecycleE2e, WithoutTheSoapServiceTheStartFailsWithTheReason) {
  TempDir dir;
  Layout layout{.leaveOutOfLib = {"libenvelix11.so.1"}};
  Server server(dir.path(), &layout);
  std::string why;
  ASSERT_FALSE(server.Start(&why)) << server.out();
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.err().find("libenvelix11.so.1: cannot open shared object file"),
            std::string::npos)
      << server.err();
  EXPECT_NE(server.err().find("start failed"), std::string::npos) << server.err();
  EXPECT_EQ(server.out().find("arbolithd: serving"), std::string::npos) << server.out();
  EXPECT_EQ(server.SanitizerReport(), "");
}

}  // namespace
}  // namespace e2e
