// This server's identity towards the servers of its tree (the agent's slot
// 6): a context of the agent, connected to another server by name, is
// authenticated there with the tree's credential of this server's name, and
// only when it stands on the server the caller names.
#include <gtest/gtest.h>

#include "ring_fixture.h"
#include "tree/cia.h"
#include "tree/dslogin.h"

namespace {

using treestore::Entries;
using treestore::EntryRecord;
using treestore::kOk;
using ringtest::RingTest;

class ServerIdentityTest : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(DDSLoginCIA(0x5183, 85, &module_, &version_, &cia_), DS_OK);
  }
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    if (cia_) cia_->logout(&module_);
    RingTest::TearDown();
  }
  // A context of the agent (slot 22) moved to the server of that full name.
  int32_t On(const char16_t* server) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(cia_->createLocalContext(&c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCSetContextFlags(c, 0x87, 0), DS_OK);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u""), nullptr), DS_OK);
    EXPECT_EQ(TKCConnectToServerByName(c, 0, U(std::u16string(u".") + server)), DS_OK);
    return c;
  }
  // A read on the connected server's tree root, which needs an identity.
  int ReadRoot(int32_t c) {
    int rc = TKCNameToID(c, TKC_NAMETOID_PLAIN, U(u".RING."));
    if (rc) return rc;
    const uint16_t* names[] = {U(u"Replica"), nullptr};
    TKCReadCBRequest request{0, names, 0, 0};
    return TKCReadToCB(c, &request, TKC_READ_VALUES, 4096,
                       [](int32_t, const TKCValueRecord*, void*) { return 0; }, nullptr);
  }

  uint32_t module_ = 0, version_ = 0;
  CIAStructure* cia_ = nullptr;
  std::vector<int32_t> contexts_;
};

TEST_F(ServerIdentityTest, AContextIsAuthenticatedAsThisServerOnTheServerNamed) {
  const uint32_t a = Id(0, u"CN=A.O=org.T=RING"), b = Id(0, u"CN=B.O=org.T=RING"),
                 c = Id(0, u"CN=C.O=org.T=RING"), admin = Id(0, u"CN=admin.O=org.T=RING");
  Drop();
  struct Case {
    const char* what;
    const char16_t* connectedTo;
    uint32_t server;
    int result;
  } cases[] = {
      {"another server of the tree", u"CN=B.O=org.T=RING", b, DS_OK},
      {"this server", u"CN=A.O=org.T=RING", a, DS_OK},
      {"a server other than the one connected", u"CN=B.O=org.T=RING", c, DS_ERR_INVALID},
      {"an entry that is no server", u"CN=C.O=org.T=RING", admin, DS_ERR_INVALID},
      {"an unknown entry", u"CN=C.O=org.T=RING", 0x7ffffff0u, DS_ERR_NO_SUCH_ENTRY},
      {"no server", u"CN=C.O=org.T=RING", 0, DS_ERR_BAD_ARGUMENT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int32_t ctx = On(k.connectedTo);
    // Moving to another server leaves the connection unauthenticated.
    if (k.connectedTo != std::u16string(u"CN=A.O=org.T=RING"))
      EXPECT_EQ(ReadRoot(ctx), TKC_ERR_FAILED_AUTHENTICATION);
    EXPECT_EQ(cia_->authenticateContext(ctx, k.server), k.result);
    // A refusal leaves the connection as it was.
    bool identified = k.result == DS_OK || k.connectedTo == std::u16string(u"CN=A.O=org.T=RING");
    EXPECT_EQ(ReadRoot(ctx), identified ? int(DS_OK) : int(TKC_ERR_FAILED_AUTHENTICATION));
  }
}

TEST_F(ServerIdentityTest, AServerWithoutThisServersObjectRefusesIt) {
  uint32_t b = Id(0, u"CN=B.O=org.T=RING");
  // B loses A's object: the credential names nobody B knows.
  EntryRecord e;
  uint32_t onB = Id(1, u"CN=A.O=org.T=RING");
  ASSERT_EQ(Entries(S(1)).get(onB, &e), kOk);
  e.rdn = u"CN=A2";
  ASSERT_EQ(Entries(S(1)).update(e), kOk);
  Drop();
  int32_t ctx = On(u"CN=B.O=org.T=RING");
  EXPECT_EQ(cia_->authenticateContext(ctx, b), TKC_ERR_FAILED_AUTHENTICATION);
  EXPECT_EQ(ReadRoot(ctx), TKC_ERR_FAILED_AUTHENTICATION);
}

}  // namespace
