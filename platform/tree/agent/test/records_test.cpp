// Streams behind values, result sets of caller items, and a partition's
// change cache.
#include <cstring>

#include "fixture.h"
#include "tree/codes.h"
#include "treestore/status.h"

namespace treeagent::test {
namespace {

// The value and entry handles taken under the exclusive hold are used again under the shared one,
// so v and e stay valid across Unlock and are freed at the very end.
TEST_F(CiaTest, StreamsAreWrittenAndReadBehindTheirValue) {
  const CIAStreamTable& stream = *cia_->store->stream;
  Exclusive();
  Rec e, v;
  CIAStreamHandle s{CIA_KIND_STORE, 0, {}};
  ASSERT_EQ(entry().use(&e, c_), 0);
  uint32_t none = 0;
  ASSERT_EQ(entry().insertAttributeValue(&e, description_, 8, nullptr, 4, &none, &v), 0);
  // openStream does not create: it fails until createStream has run on the value, so these two
  // calls must keep this order.
  EXPECT_EQ(value().openStream(&v, 0, 0, 0, &s), treestore::kStreamNotFound);
  ASSERT_EQ(value().createStream(&v, 0, 0, 0, &s), 0);
  ASSERT_EQ(stream.write(&s, 0, 5, "hello"), 0);
  // The second write starts at offset 5, where "hello" ended, so 5 + 6 bytes give the size of 11
  // checked below.
  ASSERT_EQ(stream.write(&s, 5, 6, " world"), 0);
  unsigned long long size = 0;
  ASSERT_EQ(stream.getSize(&s, &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(stream.close(&s), 0);
  EXPECT_EQ(stream.isOpen(&s), 0);
  Unlock();

  Shared();
  ASSERT_EQ(value().openStream(&v, 0, 0, 0, &s), 0);
  char buf[16] = {};
  unsigned long got = 0;
  // Offset 6 leaves 5 of the 11 bytes. Asking for 16 is no error; got tells how many arrived.
  ASSERT_EQ(stream.read(&s, 6, sizeof buf, buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "world");
  EXPECT_EQ(stream.write(&s, 0, 1, "j"), CIA_ERR_LOCK_NOT_HELD);
  char name[4];
  EXPECT_EQ(value().getStreamName(&v, name, sizeof name), DS_ERR_BUFFER_TOO_SMALL);
  Unlock();
  stream.destroy(&s);
  EXPECT_EQ(s.handle, 0u);
  value().free(&v);
  entry().free(&e);
}

TEST_F(CiaTest, ResultSetsSortAndWalkTheirItems) {
  const CIAResultSetTable& rs = *cia_->store->resultSet;
  Rec r;
  auto descending = [](const void* a, unsigned long, const void* b, unsigned long, void*,
                       int* out) {
    int x, y;
    // Items come as untyped bytes, so memcpy reads them without relying on alignment. A positive
    // result puts b first: for 2 and 9 it is 7, so 9 precedes 2.
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    *out = y - x;
    return 0;
  };
  char name[] = "set";
  ASSERT_EQ(rs.setup(&r, name, descending, nullptr, 4, false, false), 0);
  for (int x : {2, 9, 5}) ASSERT_EQ(rs.addItem(&r, &x, sizeof x), 0);
  unsigned long n = 0;
  ASSERT_EQ(rs.sortItems(&r, &n), 0);
  EXPECT_EQ(n, 3u);
  std::vector<int> order;
  int x = 0;
  unsigned long used = 0;
  for (int st = rs.firstItem(&r, &x, 4, &used); st == 0; st = rs.nextItem(&r, &x, 4, &used))
    order.push_back(x);
  EXPECT_EQ(order, (std::vector<int>{9, 5, 2}));
  // The nextItem call that failed left the position on the last item, 2, so one step back gives 5.
  ASSERT_EQ(rs.prevItem(&r, &x, 4, &used), 0);
  EXPECT_EQ(x, 5);
  char small[2];
  // An item that does not fit is refused, yet used still reports the 4 bytes it needs.
  EXPECT_EQ(rs.lastItem(&r, small, sizeof small, &used), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(used, 4u);
  int key = 9;
  ASSERT_EQ(rs.findItemEx(&r, &key, 4, nullptr, nullptr, descending, nullptr), 0);
  ASSERT_EQ(rs.currentItem(&r, &x, 4, &used), 0);
  EXPECT_EQ(x, 9);
  rs.free(&r);
}

TEST_F(CiaTest, TheChangeCacheIsWalkedInEntryOrder) {
  Exclusive();
  Rec p;
  ASSERT_EQ(part().use(&p, 4), 0);
  // c_ goes in before a_, so the a_, c_ order seen below cannot come from the order of insertion.
  for (uint32_t id : {c_, a_}) ASSERT_EQ(part().addToChangeCache(&p, id), 0);
  EXPECT_EQ(part().isInChangeCache(&p, a_), 1);
  EXPECT_EQ(part().isInChangeCache(&p, b_), 0);
  std::vector<unsigned> seen;
  unsigned id = 0;
  for (int st = part().firstInChangeCache(&p, &id); st == 0; st = part().nextInChangeCache(&p, &id))
    seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<unsigned>{a_, c_}));
  ASSERT_EQ(part().removeFromChangeCache(&p, a_), 0);
  ASSERT_EQ(part().firstInChangeCache(&p, &id), 0);
  EXPECT_EQ(id, c_);
  ASSERT_EQ(part().clearChangeCache(&p), 0);
  EXPECT_NE(part().firstInChangeCache(&p, &id), 0);
  part().free(&p);
  Unlock();
}

}  // namespace
}  // namespace treeagent::test
