// Several servers and trees in one process, and the partition listing.
#include "fixture.h"
#include "tree/clock.h"
#include "tree/paramstore.h"

namespace {

TEST_F(DirTest, ResolvingAnotherTreesNameMovesTheContext) {
  TempDir other;
  int32_t remote = OpenServer(other.path(), "OTHER_TREE", "other-Secret");
  ASSERT_GE(remote, 0);
  int32_t c = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(c, 0);

  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(u".admin.org.OTHER_TREE.")), DS_OK);
  uint16_t tree[TKC_TREE_NAME_BYTES / 2];
  ASSERT_EQ(TKCPing(c, nullptr, nullptr, 0, 0, tree), DS_OK);
  EXPECT_EQ(Text(tree), u"OTHER_TREE");
  // Each server has its own users: the local password does not log in there.
  EXPECT_EQ(TKCLogin(c, kAdminPassword), TKC_ERR_FAILED_AUTHENTICATION);
  EXPECT_EQ(TKCLogin(c, "other-Secret"), DS_OK);

  // A switched-off server is not a place to move to: its tree, which no
  // other server holds, cannot be reached (not "no such entry").
  int32_t back = Connected();
  ASSERT_EQ(TreeServerSetOnline(remote, 0), DS_OK);
  EXPECT_EQ(TKCResolveName(back, TKC_RESOLVE_LOGIN, U(u".admin.org.OTHER_TREE.")),
            TREE_ERR_UNREACHABLE);
  TreeServerClose(remote);
  EXPECT_EQ(TKCPing(c, nullptr, nullptr, 0, 0, tree), TREE_ERR_UNREACHABLE);
}

TEST_F(DirTest, PartitionListing) {
  int32_t c = Connected();
  struct Row {
    std::string name;
    uint32_t typeAndState, seconds;
  };
  std::vector<Row> rows;
  auto collect = [](int32_t, uint32_t index, const TKCPartitionInfo* p, void* user) {
    auto* out = static_cast<std::vector<Row>*>(user);
    EXPECT_EQ(index, out->size());
    out->push_back(Row{p->name, p->typeAndState, p->seconds});
    return 0;
  };
  ASSERT_EQ(TKCLoginAsPublic(c), DS_OK);
  EXPECT_EQ(TKCListPartitionsToCB(c, 1, 200, collect, &rows), TKC_ERR_NO_ACCESS);
  ASSERT_EQ(DDSLoginAsServer(c), DS_OK);
  EXPECT_EQ(TKCListPartitionsToCB(c, 2, 200, collect, &rows), DS_ERR_INVALID);
  ASSERT_EQ(TKCListPartitionsToCB(c, 1, 1, collect, &rows), DS_OK);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "T=TULVANE_TREE");
  EXPECT_EQ(rows[0].typeAndState, 0u);  // master, on
  EXPECT_GT(rows[0].seconds, 0u);

  auto stop = [](int32_t, uint32_t, const TKCPartitionInfo*, void*) { return -6; };
  EXPECT_EQ(TKCListPartitionsToCB(c, 1, 200, stop, nullptr), -6);
}

TEST(TreeServer, OpenRefusals) {
  TempDir dir;
  TreeServerConfig config{};
  int32_t server = -1;
  EXPECT_EQ(TreeServerOpen(&config, &server, nullptr), DS_ERR_BAD_ARGUMENT);
  // A new store without a seed password has no tree to serve.
  config.dataDir = dir.path().c_str();
  config.create = 1;
  EXPECT_EQ(TreeServerOpen(&config, &server, nullptr), DS_ERR_NO_SUCH_ENTRY);
  // Seeding happens once; a second open finds the tree.
  config.seedAdminPassword = "first-Secret";
  config.passwordIterations = 1000;
  int seeded = 0;
  ASSERT_EQ(TreeServerOpen(&config, &server, &seeded), DS_OK);
  EXPECT_EQ(seeded, 1);
  ASSERT_EQ(TreeServerClose(server), DS_OK);
  ASSERT_EQ(TreeServerOpen(&config, &server, &seeded), DS_OK);
  EXPECT_EQ(seeded, 0);
  EXPECT_EQ(TreeServerClose(server), DS_OK);
  EXPECT_EQ(TreeServerClose(server), DS_ERR_NO_SUCH_ENTRY);
}

// The virtual clock starts at the real time, as after a restart: a store
// whose stamps were issued ahead of that moves it past them when its server
// opens, so that no stamp lies in the future and new ones come after.
TEST(TreeServer, TheVirtualClockStartsPastTheStampsOfTheStore) {
  TempDir dir;
  TreeServerConfig config{};
  config.dataDir = dir.path().c_str();
  config.create = 1;
  config.seedAdminPassword = "first-Secret";
  config.passwordIterations = 1000;
  ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), DS_OK);
  ASSERT_EQ(TreeClockAdvance(3600 * 1000), DS_OK);
  int32_t server = -1;
  ASSERT_EQ(TreeServerOpen(&config, &server, nullptr), DS_OK);
  const uint32_t seeded = TreeClockSeconds(0);
  ASSERT_EQ(TreeServerClose(server), DS_OK);
  // Off and on: the clock reads the real time again, an hour behind.
  ASSERT_EQ(TreeParamSet("q7r.clock.virtual", nullptr), DS_OK);
  ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), DS_OK);
  ASSERT_LT(TreeClockSeconds(0), seeded);
  ASSERT_EQ(TreeServerOpen(&config, &server, nullptr), DS_OK);
  EXPECT_GE(TreeClockSeconds(0), seeded);
  EXPECT_EQ(TreeServerClose(server), DS_OK);
  ASSERT_EQ(TreeParamSet("q7r.clock.virtual", nullptr), DS_OK);
}

}  // namespace
