// The nickname-to-ID table's build, the partition table check and the tree
// structure check on the fixture's store, with faults planted through the
// store's own calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "fixture.h"
#include "localrepair.h"
#include "nicknames.h"
#include "realid.h"
#include "tree/agent.h"

namespace mendtest {
namespace {

using namespace mendkit;

class RealIDBuild : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    StartLocalRun(0);
    mnlSetAbortOperation(0);
  }
  void TearDown() override {
    mnlSetAbortOperation(0);
    mnlReleaseCIALock();
    ToolTest::TearDown();
  }
};

TEST_F(RealIDBuild, CleanStoreFillsTheFixedSlotsAndTheDefinitions) {
  ASSERT_EQ(CreateRealIDTable(), 0);
  EXPECT_EQ(StepFailure(), 0);
  EXPECT_EQ(xcheckQuit(), 0);
  EXPECT_EQ(PeekRealID(0), 0x01000000u);
  for (unsigned nick = 1; nick <= 6; ++nick) EXPECT_NE(PeekRealID(nick), 0xFFFFFFFFu) << nick;
  EXPECT_NE(PeekRealID(147), 0xFFFFFFFFu);
  EXPECT_NE(PeekRealID(130), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace mendtest
