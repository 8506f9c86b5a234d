// Server discovery on the sample network: every server once, from the
// replica rings and the search, and an address for each or its place at
// the back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agentaccess/helpers.h"
#include "discovery.h"
#include "fixture.h"
#include "resources.h"
#include "tree/dsutil.h"
#include "tree/tkc.h"
#include "tulvanemsg/tulvanemsg.h"

namespace grafttest {
namespace {

using Discovery = ChannelTest;

TEST_F(Discovery, EveryServerOnceFromRingsAndSearch) {
  uint32_t* list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(graftkit::FindAllServersInTheTree(&channel_, &list, &count), 0);
  // The IDs are copied out first because the list belongs to the caller and is freed on the next
  // line.
  std::vector<uint32_t> ids(list, list + count);
  graftkit::LocalDSUtilFree(list, GRF_TAG(99));
  EXPECT_EQ(ids.front(), GetServerID());
  // D is in no replica ring, as the ring-only test below shows, so finding it here proves that the
  // search contributes too.
  for (const char16_t* name : {u"A", u"B", u"C", u"D"}) {
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ServerID(name)), 1)
        << std::string(name, name + 1);
  }
  // Sorting puts equal IDs side by side, so adjacent_find catches a duplicate of any server, not
  // just of the four named above. A copy is sorted and ids keeps its order.
  std::vector<uint32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

// This server alone, handed over once the shared lock is given back; the
// callback's answer is the result.
TEST_F(Discovery, ThisServerGoesToTheCallbackWithoutTheLock) {
  struct Seen {
    std::vector<uint32_t> ids;
    // Starts at -1 so that the 0 expected later can only come from the callback having run.
    int32_t locksHeld = -1;
  } seen;
  auto callback = [](ServerInfo* server, void* data) {
    auto* s = static_cast<Seen*>(data);
    s->ids.push_back(server->serverID);
    // Sampled inside the callback, since a reading taken after the return could not tell whether
    // the lock was held during it.
    s->locksHeld = graftkit::DontCheckForAbort;
    return 7;
  };
  EXPECT_EQ(graftkit::SearchThisServer(callback, &seen), 7);
  EXPECT_EQ(seen.ids, std::vector<uint32_t>{GetServerID()});
  EXPECT_EQ(seen.locksHeld, 0);
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
}

TEST_F(Discovery, RingServersAloneWithoutASearch) {
  uint32_t* list = nullptr;
  ASSERT_EQ(graftkit::SearchPartitionsForServers(&list), 0);
  // No count comes back from this call, so the length is worked out from the list itself.
  std::vector<uint32_t> ids(list, list + IDListLength(list));
  graftkit::LocalDSUtilFree(list, GRF_TAG(99));
  for (const char16_t* name : {u"A", u"B", u"C"}) {
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ServerID(name)), 1);
  }
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ServerID(u"D")), 0);  // in no ring
}

TEST_F(Discovery, ServersWithoutAnAddressGoToTheBack) {
  uint32_t ids[] = {ServerID(u"A"), 0xFFFFF0, ServerID(u"B"), 0xFFFFF1};
  uint32_t found = 0, missing = 0;
  char** addresses = nullptr;
  ASSERT_EQ(graftkit::FindAddressForServers(&channel_, ids, 4, &found, &addresses, &missing), 0);
  EXPECT_EQ(found, 2u);
  EXPECT_EQ(missing, 2u);
  // Servers without an address fill the array from the end: 0xFFFFF0, met first, lands in slot 3
  // and 0xFFFFF1 in slot 2. These slots hold bare IDs cast to pointers and must never be
  // dereferenced or freed.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(addresses[3]), 0xFFFFF0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(addresses[2]), 0xFFFFF1u);
  // The caller's own array is changed as well: an ID without an address is zeroed in place, the
  // others stay.
  EXPECT_EQ(ids[1], 0u);
  EXPECT_EQ(ids[3], 0u);
  EXPECT_NE(ids[0], 0u);
  // Only the first found slots, here 0 and 1, own strings. They are freed before the array that
  // holds them.
  graftkit::LocalDSUtilFree(addresses[0], GRF_TAG(99));
  graftkit::LocalDSUtilFree(addresses[1], GRF_TAG(99));
  graftkit::LocalFree(addresses, GRF_TAG(99));
  Lines lines = Mail().Take(kClient);
  // An ASSERT, as front and back need a line to look at. The closing line counts 4 of 4, so
  // servers without an address count as handled.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.front(), "P:Collecting Server Addresses|0|4|0|Graftor");
  EXPECT_EQ(lines.back(), "P:Completed|0|4|4|Graftor");
}

}  // namespace
}  // namespace grafttest
