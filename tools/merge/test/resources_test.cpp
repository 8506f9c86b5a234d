// The local resource list and the Local wrappers: what each records and
// gives back, the replica reads, and the abort rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "fixture.h"
#include "resources.h"
#include "tree/dsutil.h"
#include "tree/wire.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// Set only where the compiler itself reports the address sanitizer. The test for __has_feature
// stands in an #if of its own, because a preprocessor without it could not parse the inner
// condition.
#define GRAFTTEST_ASAN 1
#endif
#endif

namespace grafttest {
namespace {

// Takes locks, transactions, contexts and memory through the Local wrappers and checks how many
// records the resource list holds after each stage. The list and DontCheckForAbort are shared by
// the wrappers, and the expected counts are absolute, so a record left behind would shift the
// later ones. Records go either one by one through the matching wrapper or together through
// FreeAllLocalResources, which returns how many it released. Entries supplies the two entry IDs
// for the replica test and ends its own lock before returning.
class Resources : public ChannelTest {
 protected:
  // The tree root and an entry below it that roots no partition.
  void Entries(uint32_t* root, uint32_t* inner) {
    ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(90)), 0);
    *root = GetRootID();
    NBEntryH entry;
    ASSERT_EQ(entry.use(*root), 0);
    // The walk starts at the root's first child and moves along its siblings while bit 0x4 is set,
    // stopping at the first entry without it. If the siblings run out, the status is not 0 and the
    // next check fails.
    int st = entry.child();
    while (st == 0 && (entry.flags() & 0x4) != 0) st = entry.sibling();
    ASSERT_EQ(st, 0);
    *inner = entry.id();
    graftkit::LocalEndSharableLock(GRF_TAG(90));
  }
};

TEST_F(Resources, LocksTransactionsAndContextsAreRecordedUntilGivenBack) {
  ASSERT_EQ(graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(91)), 0);
  ASSERT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(91)), 0);
  // One for the lock and one for the transaction. Contexts and memory do not raise this counter.
  EXPECT_EQ(graftkit::DontCheckForAbort, 2);
  int32_t context = -1;
  ASSERT_EQ(graftkit::LocalCreateAgentContext(&context, GRF_TAG(91)), 0);
  void* block = nullptr;
  ASSERT_EQ(graftkit::LocalAlloc(&block, 16, GRF_TAG(91)), 0);
  // The lock, the transaction, the context and the block.
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 4);
  graftkit::LocalFree(block, GRF_TAG(91));
  graftkit::LocalFree(nullptr, GRF_TAG(91));  // nothing
  graftkit::LocalDCFreeContext(context, GRF_TAG(91));
  // The transaction began under the lock, so it ends before the lock does.
  EXPECT_EQ(graftkit::LocalEndNameBaseTransaction(GRF_TAG(91)), 0);
  graftkit::LocalEndExclusiveLock(GRF_TAG(91));
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
  EXPECT_EQ(graftkit::DontCheckForAbort, 0);
}

TEST_F(Resources, WhatAnOperationLeftIsReleasedAtItsEnd) {
  ASSERT_EQ(graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(92)), 0);
  ASSERT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(92)), 0);
  int32_t context = -1;
  ASSERT_EQ(graftkit::LocalCreateAgentContext(&context, GRF_TAG(92)), 0);
  // The lock, the transaction and the context are still recorded, so three are released, and the
  // abort counter must fall back to 0 with them.
  EXPECT_EQ(graftkit::FreeAllLocalResources(), 3);
  EXPECT_EQ(graftkit::DontCheckForAbort, 0);
  // The lock is gone: another one can be taken and given back.
  ASSERT_EQ(graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(92)), 0);
  graftkit::LocalEndExclusiveLock(GRF_TAG(92));
}

TEST_F(Resources, ManyRecordsGivenBackInAnyOrderLeaveNothingBehind) {
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(98)), 0);
  std::vector<void*> blocks(5000);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The sizes run from 1 to 64 bytes, so no request is for zero bytes.
    ASSERT_EQ(graftkit::LocalAlloc(&blocks[i], i % 64 + 1, GRF_TAG(98)), 0);
  }
  int32_t context = -1;
  ASSERT_EQ(graftkit::LocalCreateAgentContext(&context, GRF_TAG(98)), 0);
  // 5000 blocks, the lock and the context.
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 5002);
  // The oldest record first, then the blocks in no order, the context among them.
  graftkit::LocalEndSharableLock(GRF_TAG(98));
  // The counter is 0 again although 5001 records remain, as only the lock had raised it.
  EXPECT_EQ(graftkit::DontCheckForAbort, 0);
  // The fixed seed makes the generator give the same numbers on each run, so a failure can be
  // repeated.
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(11));
  for (size_t i = 0; i < blocks.size() / 2; ++i) graftkit::LocalFree(blocks[i], GRF_TAG(98));
  // Half the blocks are gone: 2500 remain, plus the context.
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 2501);
  graftkit::LocalDCFreeContext(context, GRF_TAG(98));
  for (size_t i = blocks.size() / 2; i < blocks.size(); ++i) {
    graftkit::LocalFree(blocks[i], GRF_TAG(98));
  }
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
  EXPECT_EQ(graftkit::OutOfMemoryForLocalResource, 0u);

  // What is left at the end is released whole, and the list starts anew.
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(graftkit::LocalAlloc(&blocks[i], 8, GRF_TAG(98)), 0);
  for (size_t i = 3; i < 6; ++i) graftkit::LocalFree(blocks[i], GRF_TAG(98));
  // Ten blocks less the three freed out of the middle leave seven.
  EXPECT_EQ(graftkit::FreeAllLocalResources(), 7);
  ASSERT_EQ(graftkit::LocalAlloc(&blocks[0], 8, GRF_TAG(98)), 0);
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 1);
  graftkit::LocalFree(blocks[0], GRF_TAG(98));
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
  EXPECT_EQ(graftkit::OutOfMemoryForLocalResource, 0u);
}

TEST_F(Resources, NothingIsCalledWhileTheOperationIsCancelled) {
  // Set while no lock or transaction is held, so DontCheckForAbort is 0. Each wrapper below must
  // then return -1 and leave neither a record nor a raised counter.
  ASSERT_EQ(graftkit::grfSetAbortOperation(1), 0);
  EXPECT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(93)), -1);
  EXPECT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(93)), -1);
  int32_t context = -1;
  EXPECT_EQ(graftkit::LocalCreateAgentContext(&context, GRF_TAG(93)), -1);
  EXPECT_EQ(graftkit::DontCheckForAbort, 0);
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
  // Cleared again, since wrappers called later would otherwise be refused with -1 too.
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
}

TEST_F(Resources, JanitorAndBackLinkActionsOpen) {
  EXPECT_EQ(graftkit::LocalOpenJanitor(GRF_TAG(94)), 0);
  EXPECT_EQ(graftkit::LocalOpenBacklinkActions(GRF_TAG(94)), 0);
}

TEST_F(Resources, ReplicaRingAndReplicaValues) {
  uint32_t root = 0, inner = 0;
  Entries(&root, &inner);
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(95)), 0);
  int count = -1;
  REPLICANODE* ring = nullptr;
  // The count of -1 and this odd address are never used as values; they show that the failing call
  // itself resets both outputs. The entry roots no partition, hence -647 and no ring to free.
  unsigned char* mine = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(graftkit::LocalGetReplicaRing(inner, &count, &ring, &mine, GetServerID(), GRF_TAG(95)),
            -647);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ring, nullptr);
  EXPECT_EQ(mine, nullptr);

  // A server that holds no replica: the whole ring, no value pointed at.
  ASSERT_EQ(graftkit::LocalGetReplicaRing(root, &count, &ring, &mine, 0xFFFFFF, GRF_TAG(95)), 0);
  EXPECT_GE(count, 1);
  EXPECT_EQ(mine, nullptr);
  graftkit::LocalFreeReplicaRing(ring, GRF_TAG(95));
  ASSERT_EQ(graftkit::LocalGetReplicaRing(root, &count, &ring, &mine, GetServerID(), GRF_TAG(95)),
            0);
  ASSERT_NE(mine, nullptr);
  // The value found begins with the server's ID. It is read before the ring is freed and is not
  // freed on its own.
  EXPECT_EQ(ReplicaWord(mine), GetServerID());
  graftkit::LocalFreeReplicaRing(ring, GRF_TAG(95));

  // Server 0 asks for the master: the one server holds it.
  REPLICA* master = nullptr;
  ASSERT_EQ(graftkit::LocalGetReplicaPointer(root, 0, &master, GRF_TAG(95)), 0);
  ASSERT_NE(master, nullptr);
  REPLICA head;
  // Only the head of the value is read into the structure, which is enough for the server ID and
  // the type word.
  ASSERT_TRUE(ReadReplica(master, kReplicaHeadBytes, &head));
  EXPECT_EQ(head.serverID, GetServerID());
  EXPECT_EQ(ReplicaTypeOf(head.typeWord), 0u);
  graftkit::LocalFree(master, GRF_TAG(95));
  // The pointer still holds the address freed just above, so the null check after this call proves
  // that a failed lookup clears it.
  EXPECT_EQ(graftkit::LocalGetReplicaPointer(root, 0xFFFFFF, &master, GRF_TAG(95)), -602);
  EXPECT_EQ(master, nullptr);
  graftkit::LocalEndSharableLock(GRF_TAG(95));
}

// A list whose nodes begin with the next one's address: every node is given
// back (seen where the address sanitizer marks freed memory; elsewhere the
// walk runs without it), an empty list is ignored.
TEST_F(Resources, RawFreeListGivesBackEveryNode) {
  // The link must stay the first member, because RawFreeList is given nothing but the address and
  // finds the next node at the start of each one.
  struct Node {
    Node* next;
    uint32_t payload[5];
  };
  // The addresses are kept apart from the list, whose links must not be followed once the nodes
  // are freed.
  std::vector<Node*> nodes;
  Node* list = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto* node = static_cast<Node*>(graftkit::RawAlloc(sizeof(Node)));
    ASSERT_NE(node, nullptr);
    node->next = list;
    list = node;
    nodes.push_back(node);
  }
#ifdef GRAFTTEST_ASAN
  for (Node* node : nodes) ASSERT_EQ(__asan_address_is_poisoned(node), 0);
#endif
  graftkit::RawFreeList(list);
#ifdef GRAFTTEST_ASAN
  // This asks about the address without reading the memory. The sanitizer holds freed blocks back
  // from reuse for a while, so a node that was given back still shows as poisoned.
  for (Node* node : nodes) EXPECT_NE(__asan_address_is_poisoned(node), 0);
#endif
  graftkit::RawFreeList(nullptr);
}

TEST_F(Resources, ServerAddressAndIDListAreAgentMemory) {
  char* address = nullptr;
  ASSERT_EQ(graftkit::LocalGlobalGetServerAddress(GetServerID(), &address, GRF_TAG(96)), 0);
  ASSERT_NE(address, nullptr);
  EXPECT_GE(SizeOfReferral(address), 4u);
  uint32_t* list = nullptr;
  for (uint32_t id = 1; id <= 40; ++id) {
    // The list is passed by address because adding an ID may move it. Its record has to follow, so
    // forty calls still leave a single record.
    ASSERT_EQ(graftkit::LocalAddIDToList(id, &list, GRF_TAG(96)), 0);
  }
  EXPECT_EQ(IDListLength(list), 40);
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 2);  // the address and the list where it is now
  graftkit::LocalDSUtilFree(list, GRF_TAG(96));
  graftkit::LocalDSUtilFree(address, GRF_TAG(96));
  // No such server: the agent's code, nothing recorded.
  EXPECT_EQ(graftkit::LocalGlobalGetServerAddress(0xFFFFFF, &address, GRF_TAG(96)), -601);
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
}

TEST_F(Resources, DelaySleepsOnlyWithoutALock) {
  // With the virtual clock the delay can be measured exactly.
  ASSERT_EQ(Pmx_ClockSetVirtual(1), 0);
  auto now = [] {
    int64_t s = 0;
    uint32_t ns = 0;
    Pmx_HiResTime(&s, &ns);
    // Whole milliseconds: 2 s and 500000000 ns give 2500.
    return s * 1000 + ns / 1000000;
  };
  int64_t before = now();
  graftkit::LocalDelayMyself(90, GRF_TAG(97));
  // 90 units at 55 ms each make 4950 ms.
  EXPECT_EQ(now() - before, 4950);
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(97)), 0);
  before = now();
  graftkit::LocalDelayMyself(90, GRF_TAG(97));
  // Under a lock the same call returns without any time passing, so the lock is not held through a
  // sleep.
  EXPECT_EQ(now() - before, 0);
  graftkit::LocalEndSharableLock(GRF_TAG(97));
  Pmx_ClockSetVirtual(0);
}

}  // namespace
}  // namespace grafttest
