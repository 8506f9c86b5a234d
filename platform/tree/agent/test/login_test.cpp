// Login and logout, the reported interface version, one holder at a time,
// and the table's promise that every slot is a real function.
#include "fixture.h"
#include "tree/codes.h"
#include "tree/paramstore.h"

namespace treeagent::test {
namespace {

TEST_F(CiaTest, LoginReportsTheSettingAndRefusesNewerCallersAndSecondModules) {
  EXPECT_EQ(version_, 105u);  // the default when the setting is absent
  ASSERT_EQ(cia_->logout(&module_), 0);

  ASSERT_EQ(TreeParamSet("q7r.agent.ciaversion", "97"), 0);
  uint32_t v = 0;
  CIAStructure* t = nullptr;
  EXPECT_EQ(DDSLoginCIA(1, 97, &module_, &v, &t), 0);
  EXPECT_EQ(v, 97u);
  ASSERT_EQ(t, cia_);

  // Another module waits for the holder's logout.
  int other = 0;
  CIAStructure* t2 = nullptr;
  EXPECT_EQ(DDSLoginCIA(2, 85, &other, &v, &t2), CIA_ERR_LOGIN_HELD);
  EXPECT_EQ(t2, nullptr);
  EXPECT_EQ(cia_->logout(&other), DS_ERR_INVALID);  // not the holder's to end
  ASSERT_EQ(cia_->logout(&module_), 0);
  EXPECT_EQ(cia_->logout(&module_), DS_ERR_NO_SUCH_ENTRY);
  // A table kept past its logout reaches no data.
  EXPECT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), CIA_ERR_NOT_LOGGED_IN);
  uint64_t data = 0;
  EXPECT_EQ(cia_->beginClientRegistration(0, 0, 1, -1, &data), CIA_ERR_NOT_LOGGED_IN);

  // A caller built for a newer interface gets 1 and the table to log out with.
  EXPECT_EQ(DDSLoginCIA(2, 98, &other, &v, &t2), CIA_VERSION_MISMATCH);
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(v, 97u);
  EXPECT_EQ(t2->logout(&other), 0);
  EXPECT_EQ(DDSLoginCIA(1, 85, &module_, &v, &t), 0);

  EXPECT_EQ(DDSLoginCIA(1, 85, &module_, &v, nullptr), DS_ERR_BAD_ARGUMENT);
}

// Counts the null entries of a table of `slots` 8-byte entries.
int NullSlots(const void* table, size_t slots, std::vector<size_t> data = {}) {
  const void* const* p = static_cast<const void* const*>(table);
  int nulls = 0;
  for (size_t i = 0; i < slots; ++i)
    if (!p[i] && std::find(data.begin(), data.end(), i) == data.end()) ++nulls;
  return nulls;
}

TEST_F(CiaTest, EverySlotOfEveryTableIsAFunction) {
  const SMIStructure& smi = *cia_->store;
  const NBStructure& nb = *cia_->nameBase;
  struct {
    const char* name;
    const void* table;
    size_t slots;
  } tables[] = {
      {"interface", cia_, sizeof(CIAStructure) / 8},
      {"stream", smi.stream, sizeof(CIAStreamTable) / 8},
      {"store", smi.store, sizeof(CIAStoreTable) / 8},
      {"partition", smi.partition, sizeof(CIAPartitionTable) / 8},
      {"entry", smi.entry, sizeof(CIAEntryTable) / 8},
      {"value", smi.value, sizeof(CIAValueTable) / 8},
      {"iterator", smi.iterator, sizeof(CIAIteratorTable) / 8},
      {"result set", smi.resultSet, sizeof(CIAResultSetTable) / 8},
      {"schema", nb.schema, sizeof(CIASchemaTable) / 8},
      {"name-base values", nb.values, 1},
      {"name-base entries", nb.entries, 1},
  };
  for (auto& t : tables) {
    ASSERT_NE(t.table, nullptr) << t.name;
    EXPECT_EQ(NullSlots(t.table, t.slots), 0) << t.name;
  }
  // A service this agent does not offer says so instead of answering 0.
  EXPECT_EQ(cia_->reserved7(), CIA_ERR_NOT_SUPPORTED);
  EXPECT_EQ(cia_->reserved41(), CIA_ERR_NOT_SUPPORTED);
  EXPECT_EQ(smi.store->swapEntries(1, 2), CIA_ERR_NOT_SUPPORTED);
}

TEST_F(CiaTest, HandlesEndWithTheLogin) {
  Shared();
  Rec e;
  ASSERT_EQ(entry().use(&e, a_), 0);
  uint64_t before = e.handle;
  Unlock();
  ASSERT_EQ(cia_->logout(&module_), 0);
  uint32_t v;
  ASSERT_EQ(DDSLoginCIA(1, 85, &module_, &v, &cia_), 0);
  Shared();
  EXPECT_EQ(entry().id(&e), 0u);  // the old number names nothing now
  ASSERT_EQ(entry().use(&e, b_), 0);
  EXPECT_NE(e.handle, before);
  EXPECT_EQ(entry().id(&e), b_);
  entry().free(&e);
  Unlock();
}

TEST_F(CiaTest, ClientRegistrationsAreCountedByTheirData) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(cia_->beginClientRegistration(0, 0, 1, -1, &a), 0);
  ASSERT_EQ(cia_->beginClientRegistration(0, 0, 1, -1, &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(cia_->endClientRegistration(0, -1, -1, a), 0);
  EXPECT_EQ(cia_->endClientRegistration(0, -1, -1, a), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(cia_->endClientRegistration(0, -1, -1, b), 0);
  EXPECT_EQ(cia_->agentState(), CIA_STATE_OPEN);
}

}  // namespace
}  // namespace treeagent::test
