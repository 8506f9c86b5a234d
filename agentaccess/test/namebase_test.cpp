// Name-base handles over small behaviours planted in the recording fake: the
// value read buffer, IDs inside values, and the walks over present children
// and present values.
#include <cstring>

#include "agentaccess/namebase.h"
#include "support.h"

namespace {

using fake::Call;
using fake::calls;
using fake::kValue;
using fake::t;
using support::FakeAgentTest;

// The planted lambdas capture nothing, so a test steers what they return through these two
// globals.
std::vector<uint8_t> valueData;
bool failReads = false;

// A value whose size and data come from valueData.
void PlantValue() {
  t.value.size = [](CIAHandle*) -> unsigned long { return valueData.size(); };
  t.value.getData = [](CIAHandle*, unsigned long size, unsigned long* done, void* buffer) {
    // Recorded before the failure check, so failed reads count too; the requested size is kept in
    // a0.
    calls.push_back(Call{kValue, 13, size, 0});
    if (failReads) return -601;
    // A request larger than the value copies only what exists, and done reports that smaller size.
    size_t n = std::min<size_t>(size, valueData.size());
    std::memcpy(buffer, valueData.data(), n);
    if (done) *done = n;
    return 0;
  };
}

bool Inside(const void* p, const void* object, size_t size) {
  auto* b = static_cast<const unsigned char*>(object);
  auto* q = static_cast<const unsigned char*>(p);
  return q >= b && q < b + size;
}

class NameBaseTest : public FakeAgentTest {
 protected:
  // The base fixture resets the fake and detaches the layer, so attaching and planting come after
  // it. valueData is not cleared, so a test that reads a value sets it first.
  void SetUp() override {
    FakeAgentTest::SetUp();
    Attach();
    failReads = false;
    PlantValue();
  }
};

TEST_F(NameBaseTest, SmallValuesAreBufferedInTheHandle) {
  valueData = {1, 2, 3, 4};
  NBValueH v;
  // -1 becomes the largest unsigned long and asks for the whole value.
  const void* p = v.data(static_cast<unsigned long>(-1));
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(Inside(p, &v, sizeof v));
  EXPECT_EQ(0, std::memcmp(p, valueData.data(), 4));
  EXPECT_EQ(p, v.data(4));
  EXPECT_EQ(p, v.data(static_cast<unsigned long>(-1)));
  EXPECT_EQ(1, Count(kValue, 13)) << "read once per position";
  v.next();
  v.data(4);
  EXPECT_EQ(2, Count(kValue, 13)) << "a move releases the buffer";
}

TEST_F(NameBaseTest, LargeValuesAreBufferedOnTheHeapAndRegrown) {
  valueData.resize(100);
  for (size_t i = 0; i < valueData.size(); ++i) valueData[i] = uint8_t(i);
  NBValueH v;
  const void* part = v.data(40);
  ASSERT_NE(nullptr, part);
  EXPECT_FALSE(Inside(part, &v, sizeof v));
  // Only the 40 requested bytes were asked of the agent, so the next, larger request has to read
  // again.
  EXPECT_EQ(40u, calls.back().a0);
  const void* all = v.data(static_cast<unsigned long>(-1));
  ASSERT_NE(nullptr, all);
  // The "whole value" request was turned into the real size, 100, before the read.
  EXPECT_EQ(100u, calls.back().a0);
  EXPECT_EQ(0, std::memcmp(all, valueData.data(), 100));
  EXPECT_EQ(all, v.data(60)) << "the whole value serves smaller requests";
}

TEST_F(NameBaseTest, SetDataWithTheHandlesOwnBufferKeepsItThroughTheCall) {
  valueData.assign(64, 0x5A);
  static std::vector<uint8_t> written;
  t.value.setData = [](CIAHandle*, unsigned long size, const void* data) {
    auto* b = static_cast<const uint8_t*>(data);
    written.assign(b, b + size);  // ASan reports a read of a released buffer
    return 0;
  };
  NBValueH v;
  const void* p = v.data(static_cast<unsigned long>(-1));
  // p points into the handle's own buffer, so setData may release that buffer only after the agent
  // has read from it.
  ASSERT_EQ(0, v.setData(64, p));
  EXPECT_EQ(valueData, written);
  EXPECT_EQ(0u, v.bufferedSize()) << "the value changed: the buffer is gone";
}

TEST_F(NameBaseTest, ReadFailuresAndIDsInValues) {
  valueData = {0, 0, 0, 0, 0x34, 0x12, 0, 0};
  NBValueH v;
  failReads = true;
  EXPECT_EQ(nullptr, v.data(4));
  unsigned id = 0;
  // The read fails with -601, but the caller sees -150 and id is not relied on.
  EXPECT_EQ(-150, v.nbExtractEntryID(1, &id));
  failReads = false;

  // The agent points at the ID it found; it must lie wholly inside the value.
  static long offset;
  t.cia.valueEntryID = [](unsigned, unsigned long, const void* data, const unsigned** at) {
    // A negative offset plays an agent that finds no ID in the value.
    if (offset < 0) return 0;
    *at = reinterpret_cast<const unsigned*>(static_cast<const unsigned char*>(data) + offset);
    return 1;
  };
  // The value is 8 bytes and an ID takes 4. Offset 4 covers bytes 4 to 7 and reads 0x1234 on a
  // little-endian host; offset 6 would need bytes 8 and 9, and offset 8 starts at the end.
  struct Case {
    long offset;
    int status;
    unsigned id;
  } cases[] = {{4, 0, 0x1234}, {-1, 1, 0}, {6, ACCESS_ERR_DAMAGED, 0}, {8, ACCESS_ERR_DAMAGED, 0}};
  for (auto c : cases) {
    offset = c.offset;
    id = 0;
    EXPECT_EQ(c.status, v.nbExtractEntryID(1, &id)) << c.offset;
    EXPECT_EQ(c.id, id) << c.offset;
  }
}

// A small entry model: values as (attribute, flags) in order, the handle
// value being the position plus one.
struct V {
  unsigned attr, flags;
};
std::vector<V> values;
// Handles count from 1. A handle of 0 would wrap to a huge index, so getAttribute has to position
// it first.
size_t Pos(const CIAHandle* v) { return size_t(v->handle - 1); }

void PlantValues() {
  t.entry.getAttribute = [](CIAHandle*, CIAHandle* v) {
    if (values.empty()) return -603;
    v->handle = 1;
    return 0;
  };
  t.entry.nextAttribute = [](CIAHandle*, CIAHandle* v) {
    // Looks for the next value with a different attribute, which works because values of one
    // attribute stand next to each other.
    for (size_t i = Pos(v) + 1; i < values.size(); ++i)
      if (values[i].attr != values[Pos(v)].attr) {
        v->handle = i + 1;
        return 0;
      }
    return -603;
  };
  t.value.next = [](CIAHandle* v) {
    size_t i = Pos(v) + 1;
    // -602 ends the values of one attribute, -603 the attributes of the entry; the walk needs the
    // two apart to know when to move on.
    if (i >= values.size() || values[i].attr != values[Pos(v)].attr) return -602;
    v->handle = i + 1;
    return 0;
  };
  t.value.flags = [](CIAHandle* v) { return values[Pos(v)].flags; };
  t.value.attrID = [](CIAHandle* v) { return values[Pos(v)].attr; };
}

TEST_F(NameBaseTest, PresentValueWalks) {
  PlantValues();
  // Flag 8 marks a present value. In the third case the walk passes both values of attribute 1,
  // gets -602, moves to the first value of attribute 2, which is absent, and stops at the second.
  struct Case {
    const char* what;
    std::vector<V> values;
    unsigned wanted;
    int status;
    unsigned foundAttr;
  } cases[] = {
      {"first value present", {{1, 8}, {2, 8}}, 1, 0, 1},
      {"skips absent values of the first attribute", {{1, 0}, {1, 8}}, 1, 0, 1},
      {"moves on to a later attribute", {{1, 0}, {1, 0}, {2, 0}, {2, 8}}, 2, 0, 2},
      {"absent values only: runs out of attributes", {{1, 0}, {2, 0}, {2, 0}}, 2, -603, 0},
      {"present, but never the wanted attribute", {{1, 8}, {2, 8}}, 3, -603, 0},
  };
  for (auto& c : cases) {
    values = c.values;
    NBValueH v;
    EXPECT_EQ(c.status, v.findPresentAttr(7, c.wanted)) << c.what;
    if (c.status == 0) EXPECT_EQ(c.foundAttr, v.attrID()) << c.what;
  }
}

TEST_F(NameBaseTest, PresentChildWhenNoChildIsPresent) {
  static int siblingsLeft;
  // Assigned here and not in the declaration, so a repeated run of the test starts from 2 again.
  siblingsLeft = 2;
  t.entry.flags = [](CIAHandle*) { return 0u; };
  // The counter drops on the failing call as well: 2, 1, 0 and then -1. A further call after the
  // failure would leave -2.
  t.entry.sibling = [](CIAHandle*) { return siblingsLeft-- > 0 ? 0 : -601; };
  NBEntryH e;
  EXPECT_EQ(-601, e.presentChild(5));
  EXPECT_EQ(-1, siblingsLeft) << "two siblings, then the failing move";
}

}  // namespace
