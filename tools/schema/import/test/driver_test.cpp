// The import driver's refusals and the connection step's address handling,
// against the local server and a source server of another tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "import_fixture.h"
#include "output.h"
#include "schemaimport/driver.h"
#include "tree/codes.h"
#include "tree/tkc.h"

namespace importtest {
namespace {

class DriverTest : public ImportTest {};

TEST_F(DriverTest, RefusalsEndWithTheirMessageThenStatus) {
  Start([](treestore::Store&) {}, [](treestore::Store&) {});
  struct Case {
    const char* what;
    std::string target;
    uint32_t sourceVersion;
    int status;
    std::vector<int> messages;
  } cases[] = {
      {"three digits look like an IP address but are none", "123", 900, -702, {94, 51, 36}},
      {"port 0", "127.0.0.1:0", 900, -702, {94, 51, 36}},
      {"27 characters are no QTX address", std::string(27, 'a'), 900, -702, {94, 53, 36}},
      {"a tree name of 33 characters", std::string(33, 'T'), 900, int(0xEB4ED014),
       {94, 160, 161, 36}},
      // No tree of that name: the request is not valid.
      {"a tree name of 32 characters is looked for", std::string(32, 'T'), 900, DS_ERR_INVALID,
       {94, 49, 36}},
      {"an unknown tree name", "NOSUCHTREE", 900, DS_ERR_INVALID, {94, 49, 36}},
      {"a source below version 463", "127.0.0.1:8524", 462, kImportSourceTooOld,
       {94, 50, 97, 36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(DS_OK, TreeServerSetVersion(source_, c.sourceVersion, 0));
    RecordOutput();
    std::vector<char> target(c.target.begin(), c.target.end());
    target.resize(400, 0);
    int st = PerformMergeSchema(context_, target.data(), target.size());
    EXPECT_EQ(c.messages, Messages()) << ::testing::PrintToString(ArgsOf(49));
    EXPECT_EQ(std::vector<std::string>{std::to_string(st)}, ArgsOf(36));
    EXPECT_EQ(c.status, st);
  }
}

// The request names the source only: the client's login reads a source of
// the local tree; another tree, which does not take that login (though it
// holds an administrator of the same name and password), is read as the
// public identity, which has no rights there but reads the schema. (The
// administrator, not named in the server's configuration, reads only.)
TEST_F(DriverTest, TheClientsLoginReadsItsOwnTreeOnlyAndAnotherTreeAsThePublic) {
  Start([](treestore::Store&) {}, [](treestore::Store&) {});
  struct Case {
    const char* target;
    uint32_t rights;  // the context's on the root it resolved, after the run
  } cases[] = {{"SRCTREE", 0}, {"LocalTreeUnitTest", TKC_RIGHT_COMPARE | TKC_RIGHT_READ}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    int32_t login = ClientLogin();
    std::vector<char> target(c.target, c.target + std::strlen(c.target));
    target.resize(400, 0);
    EXPECT_EQ(0, PerformMergeSchema(login, target.data(), target.size()));
    uint32_t rights = 0xDEAD;
    EXPECT_EQ(DS_OK, TKCGetEffectivePrivileges(login, reinterpret_cast<const uint16_t*>(u"CN"),
                                               &rights));
    EXPECT_EQ(c.rights, rights);
    EXPECT_EQ(DS_OK, TKCFreeContext(login));
  }
}

}  // namespace
}  // namespace importtest
