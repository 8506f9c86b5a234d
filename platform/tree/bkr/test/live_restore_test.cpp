// A restore of the live set while the local server serves it: the directory
// closes for the swap (its modules may refuse), the restored data is served
// without a restart, and the flags decide whether it is activated and
// whether the directory opens again.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "fixture.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "treestore/datadir.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace bkrtest {
namespace {

// How a name resolves on the local server now (0, or why not).
int Resolve(const std::u16string& name) {
  int32_t c = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(nullptr, &c);
  if (rc == 0) rc = TKCConnectToReferral(c, 0, nullptr);
  if (rc == 0) rc = TKCResolveName(c, 0, reinterpret_cast<const uint16_t*>(name.c_str()));
  TKCFreeContext(c);
  return rc;
}

constexpr char16_t kLater[] = u".CN=later.O=org";
constexpr char16_t kFirst[] = u".CN=a.O=org";

// What the directory's modules saw: each phase, and in the "opened" phase
// how the later entry resolved (the store must be open again by then).
std::vector<std::string> seen;
int closingAnswer = 0;

int32_t Watch(uint32_t, uint64_t, void* data, uint32_t) {
  const auto* event = static_cast<const DDSAgentEventData*>(data);
  if (event->phase == DDS_AGENT_PHASE_CLOSING) {
    seen.push_back("closing");
    return closingAnswer;
  }
  seen.push_back("opened, later resolves " + std::to_string(Resolve(kLater)));
  return 0;
}

class LiveRestoreTest : public BkrTest {
 protected:
  void SetUp() override {
    BkrTest::SetUp();
    TreeServerConfig config{};
    const std::string password = "pw-" + std::to_string(::getpid());
    config.dataDir = data_.c_str();
    config.seedAdminPassword = password.c_str();
    config.passwordIterations = 1000;
    ASSERT_EQ(TreeServerOpen(&config, &server_, nullptr), 0);
    ASSERT_EQ(TreeServerSetLocal(server_), 0);
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
    ASSERT_EQ(Backup(0, &set_), 0);
    atBackup_ = Dump(data_);
    AddEntry("CN=later", "after the backup");
    live_ = Dump(data_);
    ASSERT_EQ(Resolve(kLater), 0);
    seen.clear();
    closingAnswer = 0;
    ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, DDS_EVENT_AGENT_OPEN, 0, Watch), 0);
  }
  void TearDown() override {
    DDSUnRegisterForEvent(0, DDS_EVENT_AGENT_OPEN, Watch);
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    if (server_ >= 0) TreeServerClose(server_);
    BkrTest::TearDown();
  }
  uint32_t AgentState() {
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    return state;
  }

  int32_t server_ = -1;
  Capture set_;
  std::string atBackup_, live_;
};

TEST_F(LiveRestoreTest, AnActivatedRestoreIsServedWithoutARestart) {
  Feeder feeder;
  feeder.full = set_.bytes;
  ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(Dump(data_), atBackup_);
  // Closed for the swap, opened again on the restored set before the
  // modules were told.
  EXPECT_EQ(seen, (std::vector<std::string>{"closing", "opened, later resolves -601"}));
  EXPECT_EQ(AgentState(), uint32_t(DDS_AGENT_STATE_OPEN));
  EXPECT_EQ(Resolve(kLater), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(Resolve(kFirst), 0);
}

// Each partition's last issued stamp, by partition, in the live set.
std::vector<int64_t> LastIssued(const std::string& dataDir) {
  std::vector<int64_t> out;
  std::unique_ptr<treestore::DataDir> dir;
  std::unique_ptr<treestore::Store> store;
  treestore::StoreOptions o;
  o.readOnly = true;
  EXPECT_EQ(treestore::DataDir::open(dataDir, false, &dir), treestore::kOk);
  EXPECT_EQ(treestore::Store::open(*dir, "", o, &store), treestore::kOk);
  if (!store) return out;
  treestore::PartitionRecord p;
  int st = treestore::Partitions(*store).first(&p);
  for (; st == treestore::kOk; st = treestore::Partitions(*store).next(p.id, &p))
    out.push_back(p.lastIssued.packed());
  return out;
}

// The restored set is the backup's, but its stamps never go back: each
// partition's last issued stamp is the replaced live set's, so the next
// change is later than every change made before the restore.
TEST_F(LiveRestoreTest, ARestoreNeverGoesBackInTime) {
  const std::vector<int64_t> before = LastIssued(data_);
  Feeder feeder;
  feeder.full = set_.bytes;
  ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(Resolve(kLater), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(LastIssued(data_), before);
  AddEntry("CN=again", "after the restore");
  const std::vector<int64_t> after = LastIssued(data_);
  ASSERT_EQ(after.size(), before.size());
  bool later = false;
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_GE(uint64_t(after[i]), uint64_t(before[i])) << i;
    later = later || uint64_t(after[i]) > uint64_t(before[i]);
  }
  EXPECT_TRUE(later);
}

TEST_F(LiveRestoreTest, FlagsAndModulesDecideWhatChanges) {
  struct Case {
    const char* what;
    uint32_t flags;
    int closingAnswer;
    int result;
    bool restored;                 // the live set is the backup's now
    uint32_t state;                // the agent afterwards
    std::vector<std::string> seen;
  } cases[] = {
      {"a module refuses the close", DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE, -774, -774,
       false, DDS_AGENT_STATE_OPEN, {"closing"}},
      {"not activated", DDSBKR_R_RESTORE_DATABASE, 0, 0, false, DDS_AGENT_STATE_OPEN, {}},
      {"left closed", DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_LEAVE_CLOSED, 0, 0,
       true, DDS_AGENT_STATE_CLOSED, {"closing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    closingAnswer = c.closingAnswer;
    Feeder feeder;
    feeder.full = set_.bytes;
    EXPECT_EQ(feeder.restore(c.flags), c.result);
    EXPECT_EQ(Dump(data_), c.restored ? atBackup_ : live_);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(AgentState(), c.state);
    // A closed directory answers as closed; an open one serves its live set.
    int expected = c.state == DDS_AGENT_STATE_CLOSED ? DS_ERR_DATABASE_CLOSED
                   : c.restored                      ? DS_ERR_NO_SUCH_ENTRY
                                                     : 0;
    EXPECT_EQ(Resolve(kLater), expected);
    // Only a set that was not activated waits (a refused one is gone).
    EXPECT_EQ(Dump(data_, "AXR") != "<no set>", !c.restored && c.result == 0);
  }
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  EXPECT_EQ(Resolve(kLater), DS_ERR_NO_SUCH_ENTRY);
}

// The store opened at store level with the agent closed (as a repair opens
// it): only the store closes for the swap, and the modules hear of no
// close. Asked to open the directory after the restore, the restore opens
// it, whatever had closed it.
TEST_F(LiveRestoreTest, AStoreOpenWithoutTheAgentIsClosedAloneAndTheDirectoryOpened) {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  int module = 0;
  uint32_t version = 0;
  CIAStructure* cia = nullptr;
  ASSERT_EQ(DDSLoginCIA(0x51A7, 85, &module, &version, &cia), 0);
  ASSERT_EQ(cia->store->store->open(), 0);
  cia->logout(&module);
  seen.clear();
  ASSERT_EQ(Resolve(kLater), 0);
  Feeder feeder;
  feeder.full = set_.bytes;
  ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(Dump(data_), atBackup_);
  EXPECT_EQ(Resolve(kLater), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(AgentState(), uint32_t(DDS_AGENT_STATE_OPEN));
  EXPECT_EQ(seen, (std::vector<std::string>{"opened, later resolves -601"}));
}

// A restore that left the directory closed (its set kept, not activated),
// then one that asks for the directory open and ends 0, through each door:
// it opens, though this call closed nothing, whether it swaps a set in,
// keeps one, drops the kept one or asks for nothing of a set.
TEST_F(LiveRestoreTest, OpeningAfterTheRestoreOpensADirectoryAnEarlierRestoreClosed) {
  const struct {
    const char* door;
    uint32_t flags;
    bool full;      // the door reads the set again
    bool swapped;   // the backup's data is served afterwards
  } doors[] = {
      {"restore and activate", DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE, true, true},
      {"activate the kept set", DDSBKR_R_ACTIVATE, false, true},
      {"restore, keep the set", DDSBKR_R_RESTORE_DATABASE, true, false},
      {"drop the kept set", DDSBKR_R_REMOVE_RESTORED, false, false},
      {"nothing of a set", 0, false, false},
  };
  for (const auto& d : doors) {
    SCOPED_TRACE(d.door);
    Feeder keep;
    keep.full = set_.bytes;
    ASSERT_EQ(keep.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_LEAVE_CLOSED), 0);
    EXPECT_EQ(AgentState(), uint32_t(DDS_AGENT_STATE_CLOSED));
    EXPECT_EQ(Resolve(kFirst), DS_ERR_DATABASE_CLOSED);
    const std::string before = Dump(data_);
    seen.clear();
    Feeder open;
    if (d.full) open.full = set_.bytes;
    ASSERT_EQ(open.restore(d.flags), 0);
    EXPECT_EQ(AgentState(), uint32_t(DDS_AGENT_STATE_OPEN));
    EXPECT_EQ(Dump(data_), d.swapped ? atBackup_ : before);
    EXPECT_EQ(Resolve(kFirst), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{std::string("opened, later resolves ") +
                                              (d.swapped || before == atBackup_ ? "-601" : "0")}));
  }
}

// What the swap owes the ring is recorded with it and done at the next open
// of the directory, whoever opens it: a restore that leaves it closed
// leaves the duty; the operator's open does it and drops it.
TEST_F(LiveRestoreTest, TheSwapsPullIsOwedUntilTheNextOpen) {
  auto owed = [this] {
    std::ifstream in(data_ + "/bkr.state");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("pullowed=1") != std::string::npos;
  };
  Feeder closed;
  closed.full = set_.bytes;
  ASSERT_EQ(closed.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_LEAVE_CLOSED),
            0);
  EXPECT_EQ(AgentState(), uint32_t(DDS_AGENT_STATE_CLOSED));
  EXPECT_TRUE(owed());
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  EXPECT_FALSE(owed());
  // A restore that opens the directory itself leaves nothing owed.
  Feeder open;
  open.full = set_.bytes;
  ASSERT_EQ(open.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_FALSE(owed());
  // One that is refused owes nothing either.
  closingAnswer = -774;
  Feeder refused;
  refused.full = set_.bytes;
  EXPECT_EQ(refused.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), -774);
  EXPECT_FALSE(owed());
}

TEST_F(LiveRestoreTest, ASetThatWasNotActivatedWaitsForItsActivation) {
  Feeder restore;
  restore.full = set_.bytes;
  ASSERT_EQ(restore.restore(DDSBKR_R_RESTORE_DATABASE), 0);
  EXPECT_EQ(Dump(data_), live_);
  EXPECT_EQ(Dump(data_, "AXR"), atBackup_);
  // Activated later, without reading the backup again.
  Feeder activate;
  ASSERT_EQ(activate.restore(DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(activate.progress, 0);
  EXPECT_EQ(Dump(data_), atBackup_);
  EXPECT_EQ(Dump(data_, "AXR"), "<no set>");
  EXPECT_EQ(Resolve(kLater), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(seen, (std::vector<std::string>{"closing", "opened, later resolves -601"}));
}

}  // namespace
}  // namespace bkrtest
