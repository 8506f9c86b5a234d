// Database sets on real files: copy, select, rename and delete, refused
// while the database is open, and the current set kept across a restart.
#include <sys/stat.h>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/status.h"

namespace treeagent::test {
namespace {

bool FileExists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

// Uses EXPECT_EQ because ASSERT_EQ returns without a value and cannot stand in a function that
// returns a string. The buffer starts zeroed, so a failed call yields an empty name.
std::string Current(const CIAStoreTable& store) {
  char name[9] = {};
  EXPECT_EQ(store.currentDIB(name, nullptr, nullptr), 0);
  return name;
}

TEST_F(CiaTest, SetsAreCopiedSelectedRenamedAndDeleted) {
  char axd[] = "AXD", axo[] = "AXO", axt[] = "axt", bad[] = "../x";
  // The agent's data reads open the database; set changes are then refused.
  EXPECT_EQ(Rdn(a_), u"CN=a");
  EXPECT_EQ(store().state(), 1);
  EXPECT_EQ(store().copyDIB(axd, axo, true, nullptr, nullptr, nullptr, nullptr), treestore::kInUse);
  EXPECT_EQ(store().selectDIB(axo, nullptr, nullptr), treestore::kDatabaseNotFound);

  // The agent is closed first and the store after it; then the copy that was refused with kInUse
  // above goes through.
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(store().close(), 0);
  int calls = 0;
  auto progress = [](SMStatusCallBackTypeTag, void* ctx, void*, void*) {
    // ctx is the address of calls handed to copyDIB. Returning 0 lets the copy run to its end.
    ++*static_cast<int*>(ctx);
    return 0;
  };
  ASSERT_EQ(store().copyDIB(axd, axo, true, progress, &calls, nullptr, nullptr), 0);
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(FileExists(data_ + "/AXO.db"));
  unsigned when = 0;
  EXPECT_EQ(store().getDIBInfo(axo, &when), 0);
  EXPECT_GT(when, 0u);
  EXPECT_EQ(store().copyDIB(axd, bad, false, nullptr, nullptr, nullptr, nullptr),
            treestore::kInvalidParameter);

  ASSERT_EQ(store().selectDIB(axo, nullptr, nullptr), 0);
  EXPECT_EQ(Current(store()), "AXO");
  // The new name is given as "axt" but shows up as "AXT", both as the current set and as the file
  // on disk.
  ASSERT_EQ(store().renameDIB(axo, axt, false, true, nullptr, nullptr), 0);
  EXPECT_EQ(Current(store()), "AXT");  // the pointer follows its set
  EXPECT_EQ(store().getDIBInfo(axo, &when), treestore::kDatabaseNotFound);
  EXPECT_FALSE(FileExists(data_ + "/AXO.db"));
  EXPECT_TRUE(FileExists(data_ + "/AXT.db"));

  // The selected copy is what the agent serves, also after a restart.
  ASSERT_EQ(store().exit(), 0);
  // exit has ended the store's run, so this name comes from what was kept, not from the earlier
  // selectDIB call alone.
  EXPECT_EQ(Current(store()), "AXT");
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  EXPECT_EQ(Rdn(c_), u"CN=c");
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(store().close(), 0);

  // AXD becomes current before AXT is deleted, so the selection does not point at a set that is
  // gone and the agent has AXD to open below.
  ASSERT_EQ(store().selectDIB(axd, nullptr, nullptr), 0);
  ASSERT_EQ(store().deleteDIB(axt, nullptr, nullptr), 0);
  EXPECT_EQ(store().deleteDIB(axt, nullptr, nullptr), treestore::kDatabaseNotFound);
  EXPECT_EQ(store().getDIBInfo(axt, &when), treestore::kDatabaseNotFound);
  EXPECT_FALSE(FileExists(data_ + "/AXT.db"));
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  EXPECT_EQ(Rdn(b_), u"CN=b");
}

TEST_F(CiaTest, RebuildAndChecksRunOnSets) {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  char axd[] = "AXD", axt[] = "AXT";
  // Starts at -1 so that the 0 expected below must have been written by the check itself.
  long long found = -1;
  EXPECT_EQ(store().checkRepair(1, axd, nullptr, 0, nullptr, nullptr, &found, nullptr), 0);
  EXPECT_EQ(found, 0);
  // Code 3 takes AXD as the source and leaves AXT as a set that can be selected and served by the
  // agent.
  ASSERT_EQ(store().checkRepair(3, axd, axt, 0, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(store().selectDIB(axt, nullptr, nullptr), 0);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  EXPECT_EQ(Rdn(a_), u"CN=a");
}

}  // namespace
}  // namespace treeagent::test
