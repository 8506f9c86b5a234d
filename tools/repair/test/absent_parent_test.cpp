// An entry made on A and not yet carried by a round, below a parent whose
// presence damage on A took away: the checks mend A's damage as A's own
// writes, and the entry reaches every holder whole once a copy of another
// server's gives the parent back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "fixture.h"
#include "mendkit/mendkit.h"
#include "repair_run.h"
#include "server_copies.h"
#include "tree/dslogin.h"
#include "tree/tkc.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "unit_world.h"

namespace mendtest {
namespace {

const char kRoot[] = "T=" TREE_SAMPLE_T0;

class AbsentParent : public LocalRepairTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
    uint32_t entry = 0;
    const std::u16string tree = u".TULVANE_TREE.", user = u"admin.Org";
    ASSERT_EQ(TreeLoginContext(reinterpret_cast<const uint16_t*>(tree.c_str()),
                               reinterpret_cast<const uint16_t*>(user.c_str()),
                               toolharness::UnitPassword().c_str(), &login_, &entry),
              0);
    Manager().loggedIn = {kClient, kOther};
    Manager().loginContext = login_;
    Manager().userName = u"CN=admin.O=Org.T=TULVANE_TREE";
    LocalRepairTest::SetUp();
  }
  void TearDown() override {
    LocalRepairTest::TearDown();
    if (login_ != TKC_NO_CONTEXT) TKCFreeContext(login_);
    // The next program's cases start from the network as first opened.
    toolharness::RestoreUnitWorld();
  }

  // A request of the tool run to its end: its status line.
  std::string Status(const std::string& method, const Options& options) {
    EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel." + method, options)), 0);
    const std::vector<std::string> lines = mail().WaitForEnd(kClient);
    WaitForWorkers();
    return lines.size() >= 2 ? lines[lines.size() - 2] : std::string();
  }

  int32_t login_ = TKC_NO_CONTEXT;
};

// "OU=Fresh" is made on A below "O=Depot"; before any round, damage makes
// A's "O=Depot" not present with its values present. The replica check
// purges those values, the local repair makes the present children of the
// absent "O=Depot" not present (both A's own writes), and the replica check
// runs again: the child's values wait with it, since no other server holds
// them yet. The rounds carry neither A's damage nor a child without its
// values; the receive gives A the good "O=Depot" back, and after the rounds
// A, B and C hold one copy of the partition, "OU=Fresh" whole in it.
TEST_F(AbsentParent, AChildNoRoundCarriedYetReachesEveryHolderWhole) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  const std::string depot = std::string("O=Depot.") + kRoot;
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  ASSERT_EQ(TreeServerPlantEntry(n.a, depot.c_str(), "OU=Fresh", "Organizational Unit", nullptr),
            0);
  ASSERT_EQ(TreeServerDamage(n.a, TREE_DAMAGE_NOT_PRESENT_VALUES, depot.c_str(), nullptr), 0);
  const Options everyReplica{{"MENDREL:Xclude", ""}};
  EXPECT_EQ(Status("repairEveryReplica", everyReplica).rfind("S:0:", 0), 0u);
  const Outcome local = Run({{"MENDREL:Defaults", ""}});
  EXPECT_EQ(local.status, 0) << Dump(local);
  EXPECT_EQ(local.Count(Prefix(511)), 2u) << Dump(local);  // "OU=Fresh" and "CN=Staff"
  EXPECT_EQ(Status("repairEveryReplica", everyReplica).rfind("S:0:", 0), 0u);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  EXPECT_EQ(Status("receiveAllObjectsFromMaster",
                   {{"MENDREL:partitionDN", "TULVANE_TREE"}, {"MENDREL:serverDN", "CN=A.O=Org"}})
                .rfind("S:0:", 0),
            0u);
  for (int round = 0; round < 3; ++round) TreeNetworkSyncRound();
  const std::u16string root(kRoot, kRoot + sizeof kRoot - 1);
  EXPECT_EQ(CopiesDiffer(n.a, n.b, root), "");
  EXPECT_EQ(CopiesDiffer(n.a, n.c, root), "");
  for (int32_t s : {n.a, n.b, n.c}) {
    SCOPED_TRACE(s == n.a ? "A" : s == n.b ? "B" : "C");
    std::unique_ptr<treestore::DataDir> dir;
    std::unique_ptr<treestore::Store> store;
    ASSERT_EQ(treestore::DataDir::open(ServerDataDir(s), false, &dir), 0);
    ASSERT_EQ(treestore::Store::open(*dir, "", treestore::StoreOptions{}, &store), 0);
    uint32_t id = 0;
    const std::string fresh = "OU=Fresh." + depot;
    ASSERT_EQ(treestore::Entries(*store).resolve(std::u16string(fresh.begin(), fresh.end()), &id),
              0);
    treestore::EntryRecord e;
    ASSERT_EQ(treestore::Entries(*store).get(id, &e), 0);
    EXPECT_NE(e.flags & treestore::kEntryPresent, 0u);
  }
}

}  // namespace
}  // namespace mendtest
