// The console functions with no console, the registry that stores nothing
// and the agent state accessors, each called once.
#include <gtest/gtest.h>

#include <cstring>

#include "agentaccess/helpers.h"
#include "agentstate.h"
#include "dirclient/servers.h"
#include "console.h"
#include "fixture.h"
#include "registry.h"
#include "resources.h"
#include "treehelpers.h"
#include "unit_world.h"

namespace grafttest {
namespace {

using Console = ChannelTest;

// None of these calls may reach the client. The int functions must answer 0, the void ones need
// only return, and the mailbox check at the end shows that no line was sent on the way.
TEST_F(Console, ScreensListsAndPromptsWriteNothing) {
  const int zeroResults[] = {
      graftkit::Printf("%d", 1),   graftkit::Debug("x"),
      graftkit::VDebug("x", nullptr), graftkit::TraceString("x"),
      graftkit::send_message("x"), graftkit::VIZAppendToList("x"),
      graftkit::VIZPushList(),     graftkit::VIZPopList(),
      graftkit::VIZPushHelpContext(3), graftkit::VIZPopHelpContext(),
      graftkit::LocalCreatePortal(), graftkit::LocalList(),
      graftkit::LocalDhList(),     graftkit::ShowSchemasDifferences(),
  };
  for (int result : zeroResults) EXPECT_EQ(result, 0);
  char buffer[8] = "keep";
  // Sprintf hands back the buffer it was given but formats nothing into it, so "keep" has to
  // survive the attempt to write "other".
  EXPECT_EQ(graftkit::Sprintf(sizeof buffer, buffer, "%s", "other"), buffer);
  EXPECT_STREQ(buffer, "keep");
  graftkit::WriteDSFilesLockedMessage();
  graftkit::WriteDSFilesUnLockedMessage();
  graftkit::WriteTreeName();
  graftkit::RingTheBell();
  graftkit::VIZStartWait();
  graftkit::VIZEndWait();
  graftkit::VIZInitList();
  graftkit::VIZDestroyList();
  graftkit::DebugTellError(-601, 330);
  // The switch has to be off here. With it on, the DebugTool call below would send a line and the
  // final mailbox check would fail.
  EXPECT_EQ(graftkit::EnableDebugTool, 0);
  graftkit::KelDebugScreenTool("%s", "nothing");
  graftkit::DebugTool(channel_, "%s", "nothing");
  EXPECT_EQ(graftkit::WasEsckEYhit(), 1);
  EXPECT_EQ(graftkit::ReadParmaterFile("graftor.cfg"), -255);
  EXPECT_EQ(graftkit::PauseWithEscape(), 1);
  EXPECT_EQ(graftkit::mblen(nullptr), 0u);
  // The result counts bytes, not characters: one for "h" and two for the UTF-8 sequence c3 a4 make
  // 3, while a null string gives 0.
  EXPECT_EQ(graftkit::mblen("h\xc3\xa4"), 3u);
  char number[16];
  // Unlike Sprintf above, this one does format. It returns the length without the terminator, so
  // 4950 gives 4.
  EXPECT_EQ(graftkit::INWsprintf(number, sizeof number, "%u", 4950u), 4);
  EXPECT_STREQ(number, "4950");
  graftkit::Free(nullptr);
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

TEST_F(Console, TheDebugSwitchSendsTheToolsDebugLine) {
  graftkit::EnableDebugTool = 1;
  graftkit::DebugTool(channel_, "%s %d", "step", 3);
  // The switch is a global that outlives the test, so it goes back to 0 before anything else runs.
  // Left at 1, it would break the test above, which expects 0.
  graftkit::EnableDebugTool = 0;
  EXPECT_EQ(Mail().Take(kClient), Lines{"M:---> Debug graftor: step 3"});
}

TEST_F(Console, TheRegistryAcceptsEverythingAndKeepsNothing) {
  ASSERT_NE(graftkit::g_pRegistry, nullptr);  // made at the engine's start
  // The 77 and the 5 are arbitrary marks. createKeyEx reports success yet leaves both outputs as
  // they were, so a caller must set them beforehand and cannot take the 0 as proof of a new key.
  graftkit::GRFRegKey key = 77;
  uint32_t disposition = 5;
  EXPECT_EQ(graftkit::g_pRegistry->createKeyEx(0, "Graft", 0, nullptr,
                                               graftkit::kGRFRegOptionNonVolatile, 0, nullptr,
                                               &key, &disposition),
            0u);
  EXPECT_EQ(key, 77u);
  EXPECT_EQ(disposition, 5u);
  const uint32_t value = 1;
  EXPECT_EQ(graftkit::g_pRegistry->setValueEx(key, "Phase", 0, graftkit::kGRFRegDword, &value,
                                              sizeof value),
            0u);
  EXPECT_EQ(graftkit::g_pRegistry->closeKey(key), 0u);
}

TEST_F(Console, TheAgentsStateAndIdentity) {
  EXPECT_EQ(graftkit::GetDSAgentState(), 1);
  const uint32_t root = graftkit::SetupRootID(&channel_);
  // An ASSERT, because the matching LocalEndSharableLock below is only right once the lock was
  // obtained. The depth and ID of the root-most entry are read between the two calls, and both use
  // the same tag.
  ASSERT_EQ(graftkit::LocalBeginSharableLock(&channel_, GRF_TAG(92)), 0);
  EXPECT_EQ(graftkit::GetRootMostEntryDepth(), 0);  // A holds the tree root's master
  EXPECT_EQ(graftkit::GetRootMostEntryID(), root);
  graftkit::LocalEndSharableLock(GRF_TAG(92));
  EXPECT_EQ(graftkit::GRFSetForceFlatClean(), 0);
  EXPECT_EQ(graftkit::GRFSetForceBacklinkProcessing(), 0);
  // The tree name takes 12 characters and a terminator, 13 of the 16 bytes.
  char name[16] = {0};
  EXPECT_EQ(graftkit::CUnicodeToZVR(GetAgentTree(), sizeof name, name), 0);
  EXPECT_STREQ(name, "TULVANE_TREE");
  EXPECT_EQ(graftkit::GetNameBaseState(), 1u);
  char dib[16] = {0};
  EXPECT_EQ(graftkit::GetNameBaseName(dib), 0);
  EXPECT_GT(std::strlen(dib), 0u);
  EXPECT_EQ(graftkit::GetNameBaseFormat(), 8u);
  // Starting at 9 lets the 0 below show that the call wrote the identity itself.
  uint32_t identity = 9;
  EXPECT_EQ(graftkit::CTGetConnIdentity(kClient, &identity), 0);
  EXPECT_EQ(identity, 0u);
  EXPECT_EQ(graftkit::CTPublicID(), 0u);
  EXPECT_EQ(graftkit::LoadQuillet(), 0);
  graftkit::UnloadQuillet();
  // A non-null start shows that the loader clears the handle. It returns 0 all the same, so
  // callers must look at the pointer and not at the result alone; importing a symbol through the
  // null library behaves alike.
  void* library = &identity;
  EXPECT_EQ(graftkit::PT_LoadLibrary("x", &library), 0);
  EXPECT_EQ(library, nullptr);
  void* symbol = &identity;
  EXPECT_EQ(graftkit::PT_ImportSymbol(library, "y", &symbol), 0);
  EXPECT_EQ(symbol, nullptr);
  graftkit::PT_FreeSymbol(symbol);
  graftkit::PT_FreeLibrary(library);
  // Indexed by replica type: 0 to 3 have consecutive message numbers, so type 2 gives 370, while 4
  // and 5 share 121.
  const unsigned names[] = {368, 369, 370, 371, 121, 121};
  for (uint32_t type = 0; type < 6; ++type) {
    EXPECT_EQ(graftkit::GetRepTypeName(type), names[type]) << type;
  }
  // The tree root's partition made busy; busy already counts as done.
  EXPECT_EQ(graftkit::GRFAddPartitionToBusyList(), 0);
  EXPECT_EQ(graftkit::GRFAddPartitionToBusyList(), 0);
  EXPECT_EQ(TreeNetworkAbortOperation(toolharness::UnitNetwork().a,
                                      reinterpret_cast<const uint16_t*>(u"T=" TREE_SAMPLE_T0)),
            0);
  // While the operation is being cancelled every agent call says -1.
  ASSERT_EQ(graftkit::grfSetAbortOperation(1), 0);
  // The same call answered 1 at the top of this test; only the abort flag has changed since.
  EXPECT_EQ(graftkit::GetDSAgentState(), -1);
  EXPECT_EQ(graftkit::GRFSetForceFlatClean(), -1);
  // The flag must be cleared again, or later agent calls would keep answering -1.
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
}

}  // namespace
}  // namespace grafttest
