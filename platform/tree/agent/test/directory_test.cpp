// The store moves with the agent: a closed agent holds no set of its
// directory (so its sets can be copied, selected and renamed), and opening
// the agent opens the current set before the modules hear of it.
#include <vector>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace treeagent::test {
namespace {

const CIAStoreTable* gStore = nullptr;
std::vector<int> openedWithState;  // the store's state each "opened" handler saw

int32_t SeesStore(uint32_t, uint64_t, void* data, uint32_t) {
  if (static_cast<DDSAgentEventData*>(data)->phase == DDS_AGENT_PHASE_OPENED)
    openedWithState.push_back(gStore->state());
  return 0;
}

class DirectoryTest : public CiaTest {
 protected:
  void SetUp() override {
    CiaTest::SetUp();
    gStore = &store();
    openedWithState.clear();
    ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, DDS_EVENT_AGENT_OPEN, 0, SeesStore), 0);
  }
  void TearDown() override {
    DDSUnRegisterForEvent(0, DDS_EVENT_AGENT_OPEN, SeesStore);
    CiaTest::TearDown();
  }
  // Renames an entry straight in a set's file, to tell the sets apart.
  void RenameIn(const char* set, uint32_t entry, const char16_t* rdn) {
    std::unique_ptr<treestore::DataDir> dir;
    ASSERT_EQ(treestore::DataDir::open(data_, false, &dir), treestore::kOk);
    std::unique_ptr<treestore::Store> s;
    ASSERT_EQ(treestore::Store::open(*dir, set, treestore::StoreOptions(), &s), treestore::kOk);
    treestore::EntryRecord e;
    ASSERT_EQ(treestore::Entries(*s).get(entry, &e), treestore::kOk);
    e.rdn = rdn;
    ASSERT_EQ(treestore::Entries(*s).update(e), treestore::kOk);
  }
};

TEST_F(DirectoryTest, ClosedAgentHoldsNoSetAndReopensTheCurrentOne) {
  EXPECT_EQ(store().state(), 1);  // opened with the agent, before any read
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  EXPECT_EQ(store().state(), 0);
  EXPECT_EQ(Rdn(a_), U("error -663"));

  // Nothing to close by hand first.
  char axd[] = "AXD", axt[] = "AXT", axo[] = "AXO";
  ASSERT_EQ(store().copyDIB(axd, axt, false, nullptr, nullptr, nullptr, nullptr), 0);
  RenameIn("AXT", a_, u"CN=a2");
  ASSERT_EQ(store().selectDIB(axt, nullptr, nullptr), 0);
  ASSERT_EQ(store().renameDIB(axd, axo, false, false, nullptr, nullptr), 0);

  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  EXPECT_EQ(openedWithState, std::vector<int>{1});
  EXPECT_EQ(Rdn(a_), U("CN=a2"));
  // The served set cannot be moved from under the open agent.
  EXPECT_EQ(store().renameDIB(axt, axd, true, false, nullptr, nullptr), treestore::kInUse);
  EXPECT_EQ(store().copyDIB(axo, axt, false, nullptr, nullptr, nullptr, nullptr),
            treestore::kInUse);
  EXPECT_EQ(store().selectDIB(axo, nullptr, nullptr), treestore::kInUse);
  EXPECT_EQ(store().deleteDIB(axo, nullptr, nullptr), 0);  // not served
}

TEST_F(DirectoryTest, AgentStaysClosedWhenItsSetIsMissing) {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  char axd[] = "AXD";
  ASSERT_EQ(store().deleteDIB(axd, nullptr, nullptr), 0);
  EXPECT_EQ(DDSOpenLocalAgent(), treestore::kDatabaseNotFound);
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_EQ(state, uint32_t(DDS_AGENT_STATE_CLOSED));
  EXPECT_TRUE(openedWithState.empty());
  EXPECT_EQ(store().state(), 0);
}

// Slots 31 and 32 close and open the store on the same data with the agent
// left open: no event, no new login, the current set read again.
TEST_F(DirectoryTest, DatabaseReopenClosesAndOpensTheSameData) {
  ASSERT_EQ(cia_->closeDatabase(), 0);
  EXPECT_EQ(store().state(), 0);
  EXPECT_EQ(Rdn(a_), U("error -663"));
  RenameIn("AXD", a_, u"CN=a2");  // the set is free while closed
  ASSERT_EQ(cia_->reopenDatabase(), 0);
  EXPECT_EQ(store().state(), 1);
  EXPECT_EQ(Rdn(a_), U("CN=a2"));
  EXPECT_TRUE(openedWithState.empty());
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_EQ(state, uint32_t(DDS_AGENT_STATE_OPEN));
  // The caller's login stays; another module's is still refused.
  int other = 0;
  uint32_t version = 0;
  CIAStructure* table = nullptr;
  EXPECT_EQ(DDSLoginCIA(0, 105, &other, &version, &table), CIA_ERR_LOGIN_HELD);
}

TEST_F(DirectoryTest, FailedReopenAnswersItsCodeAndStaysClosed) {
  ASSERT_EQ(cia_->closeDatabase(), 0);
  char axd[] = "AXD";
  ASSERT_EQ(store().deleteDIB(axd, nullptr, nullptr), 0);
  EXPECT_EQ(cia_->reopenDatabase(), treestore::kDatabaseNotFound);
  EXPECT_EQ(Rdn(a_), U("error -663"));  // not opened on demand either
  EXPECT_EQ(store().state(), 0);
}

// Refusals leave the store as it was; the agent's own open ends a pending
// reopen.
TEST_F(DirectoryTest, DatabaseReopenRefusalsAndTheAgentsOpen) {
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  EXPECT_EQ(cia_->closeDatabase(), DS_ERR_BUSY);  // the caller's writes stay open
  EXPECT_EQ(store().state(), 1);
  ASSERT_EQ(cia_->abortTransaction(0), 0);
  Unlock();

  ASSERT_EQ(cia_->closeDatabase(), 0);
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  EXPECT_EQ(cia_->closeDatabase(), DS_ERR_DATABASE_CLOSED);
  EXPECT_EQ(cia_->reopenDatabase(), DS_ERR_DATABASE_CLOSED);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  EXPECT_EQ(Rdn(a_), U("CN=a"));
  EXPECT_EQ(openedWithState, std::vector<int>{1});
}

}  // namespace
}  // namespace treeagent::test
