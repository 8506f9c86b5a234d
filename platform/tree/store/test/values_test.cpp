/*
 * Exercises the value layer of a store that StoreTest prepares for each test: values are inserted
 * under an entry and an attribute, walked, overwritten, purged, appended in batches and given
 * streams. The fixture adds two entries under one parent and an attribute of name syntax, so a
 * value can point at an entry and its back reference can be read through Entries. Values and
 * Entries objects are made over the same store_, often as temporaries, so what one writes the next
 * has to find in the store. The Syntax tests at the end need no store and check decoding and the
 * IDs drawn from value bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "fixture.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/syntax.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class ValuesTest : public StoreTest {
 protected:
  // The base SetUp runs first because the next line already dereferences store_. A failed ASSERT
  // here makes gtest skip the test body, so no test runs with a memberAttr_ of 0.
  void SetUp() override {
    StoreTest::SetUp();
    org_ = Add(store_->topId(), u"O=org");
    user_ = Add(org_, u"CN=user");
    group_ = Add(org_, u"CN=group");
    AttributeDef member;
    member.name = u"Member";
    member.syntax = kSynDistName;
    ASSERT_EQ(Schema(*store_).createAttribute(&member), kOk);
    // createAttribute writes the new ID into the definition it is given, so the ID can be read
    // only after the call.
    memberAttr_ = member.id;
  }
  // Inserts one value and returns the ID that insert wrote into the record. The check is an EXPECT
  // because the ASSERT macros cannot be used in a function that returns a value; after a failure
  // the test goes on with whatever ID the record holds.
  int64_t Put(uint32_t entry, uint32_t attr, std::vector<uint8_t> data) {
    ValueRecord v;
    v.entry = entry;
    v.attr = attr;
    v.data = std::move(data);
    int st = Values(*store_).insert(&v);
    EXPECT_EQ(st, kOk) << StatusText(st);
    return v.id;
  }
  uint32_t org_ = 0, user_ = 0, group_ = 0, memberAttr_ = 0;
};

TEST_F(ValuesTest, WalkByAttributeAndValueSurvivesPurgeOfCurrent) {
  int64_t a1 = Put(user_, 20, {1});
  // Inserted between two values of attribute 20, so that a walk in plain insertion order would
  // meet b1 before a2 and fail below.
  int64_t b1 = Put(user_, 30, {2});
  int64_t a2 = Put(user_, 20, {3});
  int64_t a3 = Put(user_, 20, {4});
  Values values(*store_);
  ValueRecord v;
  ASSERT_EQ(values.first(user_, &v), kOk);
  EXPECT_EQ(v.id, a1);
  // One record is both the position and the result, so next must take the key from it before
  // filling it in.
  ASSERT_EQ(values.next(v, &v), kOk);
  EXPECT_EQ(v.id, a2);
  ASSERT_EQ(values.purge(a2), kOk);
  // A separate result record, so that v keeps the key of a2 after the row is gone. The walk
  // continues from that key, not from a row, which lets a caller purge values while walking them.
  ValueRecord after;
  ASSERT_EQ(values.next(v, &after), kOk);  // from the purged value's key
  EXPECT_EQ(after.id, a3);
  // The walk ends with attribute 20 although the entry still has a value of attribute 30; only
  // nextAttribute crosses over, and it too can start from the purged value's record.
  EXPECT_EQ(values.next(after, &after), kNoSuchValue);
  ASSERT_EQ(values.nextAttribute(v, &after), kOk);
  EXPECT_EQ(after.id, b1);
  EXPECT_EQ(values.nextAttribute(after, &after), kNoSuchAttribute);
  EXPECT_EQ(values.firstOf(user_, 99, &after), kNoSuchAttribute);
  EXPECT_EQ(values.purge(a2), kNoSuchValue);
}

TEST_F(ValuesTest, InsertRefusesDuplicatesAndMissingEntries) {
  Put(user_, 20, {1, 2});
  ValueRecord v;
  v.entry = user_;
  v.attr = 20;
  v.data = {1, 2};
  EXPECT_EQ(Values(*store_).insert(&v), kDuplicateValue);
  // Same attribute and bytes as the refused duplicate, so the different status can come only from
  // the entry, an ID that no Add returned.
  v.entry = 0x7FFFFF;
  EXPECT_EQ(Values(*store_).insert(&v), kNoSuchEntry);
  ValueRecord found;
  // Finding the value by its bytes also gives its creation stamp, which the next line uses as the
  // key of the other lookup.
  ASSERT_EQ(Values(*store_).findByData(user_, 20, "\x01\x02", 2, &found), kOk);
  EXPECT_EQ(Values(*store_).findByCts(user_, 20, found.cts, &found), kOk);
}

TEST_F(ValuesTest, ReferenceValuesKeepBackReferences) {
  // The value's data is the target's ID in four bytes. Inserting it is all the test does: the
  // reference from group_ to user_ has to be written along with the value.
  int64_t m = Put(group_, memberAttr_, EncodeU32(user_));
  Entries entries(*store_);
  std::vector<ReferenceRecord> refs;
  ASSERT_EQ(entries.referencesTo(user_, &refs), kOk);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].source, group_);
  EXPECT_EQ(refs[0].valueId, m);

  // Pointing the value elsewhere moves the reference; purging drops it.
  ASSERT_EQ(Values(*store_).setData(m, EncodeU32(org_).data(), 4), kOk);
  // refs still holds the row read before, so this passes only if referencesTo replaces the
  // vector's contents and does not append to them.
  ASSERT_EQ(entries.referencesTo(user_, &refs), kOk);
  EXPECT_TRUE(refs.empty());
  ASSERT_EQ(entries.referencesTo(org_, &refs), kOk);
  EXPECT_EQ(refs.size(), 1u);
  ASSERT_EQ(Values(*store_).purge(m), kOk);
  ASSERT_EQ(entries.referencesTo(org_, &refs), kOk);
  EXPECT_TRUE(refs.empty());

  // A reference value too short to hold an ID is refused, not half read.
  ValueRecord bad;
  bad.entry = group_;
  bad.attr = memberAttr_;
  bad.data = {1, 2};
  EXPECT_EQ(Values(*store_).insert(&bad), kValueData);
}

// An overwrite leaves one present value; what it replaced stays, not
// present, with a stamp newer than its creation, so that a sync carries it.
TEST_F(ValuesTest, AnOverwriteKeepsReplacedValuesAsNonPresentWithANewStamp) {
  Put(user_, 20, {1});
  Put(user_, 20, {2});
  // The two Puts leave 2 rows. Overwriting with 3 adds a third and with 4 a fourth, while 1
  // matches bytes the attribute already holds, so the count stays at 4.
  struct Step {
    std::vector<uint8_t> bytes;
    size_t rows;  // values of the attribute after it
  } steps[] = {{{3}, 3}, {{4}, 4}, {{1}, 4}};  // the last brings an old value back
  for (const Step& k : steps) {
    ASSERT_EQ(Values(*store_).overwrite(user_, 20, k.bytes.data(), k.bytes.size()), kOk);
    std::vector<ValueRecord> all;
    ValueRecord v;
    int st = Values(*store_).firstOf(user_, 20, &v);
    // Any status but kOk ends the walk, an error as much as the end of the attribute; the row
    // count checked next would show a walk that was cut short.
    for (; st == kOk; st = Values(*store_).next(v, &v)) all.push_back(v);
    ASSERT_EQ(all.size(), k.rows);
    size_t present = 0;
    for (const ValueRecord& r : all) {
      if (r.flags & kValuePresent) {
        ++present;
        EXPECT_EQ(r.data, k.bytes);
      }
    }
    EXPECT_EQ(present, 1u);
  }
  ValueRecord first;
  ASSERT_EQ(Values(*store_).firstOf(user_, 20, &first), kOk);
  // Both values made by Put were changed by the steps above, so whichever comes first must carry a
  // modification stamp that sorts after its creation stamp.
  EXPECT_GT(first.mts.order(), first.cts.order());
  EXPECT_EQ(Values(*store_).overwrite(999999, 20, "x", 1), kNoSuchEntry);
}

// An entry that is not present does not exist for a writer: an overwrite,
// an added value or a cleared attribute of it is refused as one of a missing
// entry, and neither its values nor its stamp change.
TEST_F(ValuesTest, AWriteToANonPresentEntryIsRefusedAndStampsNothing) {
  Put(user_, 20, {1});
  Entries entries(*store_);
  EntryRecord e;
  ASSERT_EQ(entries.get(user_, &e), kOk);
  e.flags &= ~kEntryPresent;
  ASSERT_EQ(entries.update(e), kOk);
  // Read back so that the baseline for the later comparison is the stamp and flags the store holds
  // after the update, not those of the record in memory.
  ASSERT_EQ(entries.get(user_, &e), kOk);
  ValueRecord before;
  // Reading still reaches the values of an entry that is not present; only the three writes below
  // are refused.
  ASSERT_EQ(Values(*store_).firstOf(user_, 20, &before), kOk);
  Values values(*store_);
  EXPECT_EQ(values.overwrite(user_, 20, "\x02", 1), kNoSuchEntry);
  EXPECT_EQ(values.addValue(user_, 20, "\x02", 1), kNoSuchEntry);
  EXPECT_EQ(values.clearAttribute(user_, 20), kNoSuchEntry);
  EntryRecord after;
  ASSERT_EQ(entries.get(user_, &after), kOk);
  EXPECT_EQ(after.mts, e.mts);
  EXPECT_EQ(after.flags, e.flags);
  ValueRecord v;
  ASSERT_EQ(values.firstOf(user_, 20, &v), kOk);
  EXPECT_EQ(v.flags, before.flags);
  EXPECT_EQ(v.mts, before.mts);
  // Had the overwrite or the added value gone through, a second value would follow here.
  EXPECT_EQ(values.next(v, &v), kNoSuchValue);
}

// Values given to an appender are written when it is flushed, each after the
// entry's values of its attribute, with the back references of name values.
TEST_F(ValuesTest, AnAppenderWritesItsValuesInBatchesWithTheirReferences) {
  // Takes order 1 of the attribute before the appender starts, so the appended values have to
  // continue from 2.
  Put(user_, 20, {9});
  ValueAppender append(*store_);
  EntryRecord e;
  ASSERT_EQ(Entries(*store_).get(user_, &e), kOk);
  TimeStamp ts;
  // All the appended values share this one stamp, so it cannot tell them apart; their sequence has
  // to come from the order field.
  ASSERT_EQ(store_->newTimeStamp(e.partition, &ts), kOk);
  for (uint8_t i = 0; i < 70; ++i) {
    ValueRecord v;
    // Odd numbers go to user_ and even ones to group_, 35 each. Because the entries alternate, the
    // appender must keep the order of each entry apart within one batch.
    v.entry = i % 2 ? user_ : group_;
    v.attr = 20;
    v.cts = v.mts = ts;
    v.data = {i};
    ASSERT_EQ(append.add(v, kSynOctetString, kNoNickname, v.entry == group_), kOk);
  }
  ValueRecord member;
  member.entry = group_;
  member.attr = memberAttr_;
  member.cts = member.mts = ts;
  member.data = EncodeU32(user_);
  ASSERT_EQ(append.add(member, kSynDistName, kNoNickname, true), kOk);
  ASSERT_EQ(append.finish(), kOk);
  uint32_t n = 0;
  ASSERT_EQ(Values(*store_).count(user_, 20, &n), kOk);
  // 35 appended values and the one from Put. The name value of group_ is of another attribute, so
  // the count for group_ below stays at 35.
  EXPECT_EQ(n, 36u);
  ASSERT_EQ(Values(*store_).count(group_, 20, &n), kOk);
  EXPECT_EQ(n, 35u);
  std::vector<ValueRecord> page;
  ValueKey next;
  bool more = false;
  // An empty key starts at the first value, and with room for 100 values and no real byte limit
  // all 36 come in one page.
  ASSERT_EQ(Values(*store_).list(user_, 20, ValueKey{}, 100, SIZE_MAX, &page, &next, &more), kOk);
  ASSERT_EQ(page.size(), 36u);
  // Orders run from 1 to 36 without gap or repeat, the value from Put first.
  for (size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i].order, int64_t(i + 1));
  EXPECT_EQ(page[0].data, std::vector<uint8_t>{9});
  std::vector<ReferenceRecord> refs;
  ASSERT_EQ(Entries(*store_).referencesTo(user_, &refs), kOk);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].source, group_);
  // Given neither stamps nor data, unlike the values accepted above. add itself refuses it, so the
  // caller learns of it without waiting for a flush.
  ValueRecord zero;
  zero.entry = user_;
  zero.attr = 20;
  EXPECT_EQ(append.add(zero, kSynOctetString, kNoNickname, false), kInvalidParameter);
}

TEST_F(ValuesTest, ListReadsInBatchesBoundedByCountAndBytes) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Put(user_, 20, std::vector<uint8_t>(100, uint8_t(i))));
  Values values(*store_);
  ValueKey key;
  // Starts true so that the loop runs at least once, with an empty key meaning the beginning.
  bool more = true;
  std::vector<int64_t> seen;
  int batches = 0;
  while (more) {
    std::vector<ValueRecord> batch;
    // key is both where this batch starts and where the next one will. Five values of 100 bytes
    // under a limit of 250 come as 2, 2 and 1, hence three batches.
    ASSERT_EQ(values.list(user_, 20, key, 10, 250, &batch, &key, &more), kOk);
    // An empty batch with more still set would keep the loop going for ever, so the test stops
    // here.
    ASSERT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), 2u);  // 250 bytes hold two values of 100
    for (auto& v : batch) seen.push_back(v.id);
    ++batches;
  }
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(batches, 3);
  // One value larger than the byte limit still comes, alone.
  Put(user_, 21, std::vector<uint8_t>(1000, 7));
  std::vector<ValueRecord> big;
  ASSERT_EQ(values.list(user_, 21, ValueKey{}, 10, 250, &big, &key, &more), kOk);
  EXPECT_EQ(big.size(), 1u);
  EXPECT_FALSE(more);
}

TEST_F(ValuesTest, StreamsAreReadWrittenAndOrphansRemoved) {
  int64_t id = Put(user_, 40, {});
  Values values(*store_);
  char buf[16];
  size_t got = 0;
  // The value exists, but it has no stream until createStream makes one.
  EXPECT_EQ(values.readStream(id, 0, buf, sizeof buf, &got), kStreamNotFound);
  ASSERT_EQ(values.createStream(id), kOk);
  ASSERT_EQ(values.writeStream(id, 0, "hello world", 11), kOk);
  uint64_t size = 0;
  ASSERT_EQ(values.streamSize(id, &size), kOk);
  EXPECT_EQ(size, 11u);
  // From offset 6 only 5 of the 11 bytes are left, fewer than buf holds. The read succeeds and got
  // tells the length, which the string needs because buf is not terminated.
  ASSERT_EQ(values.readStream(id, 6, buf, sizeof buf, &got), kOk);
  EXPECT_EQ(std::string(buf, got), "world");

  // A purge that is rolled back must not lose the stream file.
  ASSERT_EQ(store_->begin(), kOk);
  // purge takes away the row but leaves the file for removeOrphanedStreams. That is why a
  // rollback, which restores the row, finds the content still there.
  ASSERT_EQ(values.purge(id), kOk);
  ASSERT_EQ(store_->rollback(), kOk);
  // Starts at -1 so that a count of 0 must have been written by the call.
  int removed = -1;
  ASSERT_EQ(values.removeOrphanedStreams(&removed), kOk);
  EXPECT_EQ(removed, 0);
  ASSERT_EQ(values.readStream(id, 0, buf, sizeof buf, &got), kOk);
  EXPECT_EQ(got, 11u);
  // Committed purge: the file is an orphan and goes.
  ASSERT_EQ(values.purge(id), kOk);
  ASSERT_EQ(values.removeOrphanedStreams(&removed), kOk);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(std::filesystem::exists(values.streamPath(id)));
}

TEST(Syntax, DecodersCheckSizes) {
  uint32_t a, b, c;
  auto tn = EncodeTypedName(1, 2, 3);
  ASSERT_EQ(DecodeTypedName(tn.data(), tn.size(), &a, &b, &c), kOk);
  EXPECT_EQ(c, 3u);
  // Three 32-bit fields need 12 bytes, so 11 must be refused and not read past the end.
  EXPECT_EQ(DecodeTypedName(tn.data(), 11, &a, &b, &c), kValueData);
  std::u16string s;
  auto enc = EncodeString(u"abc");
  ASSERT_EQ(DecodeString(enc.data(), enc.size(), &s), kOk);
  EXPECT_EQ(s, u"abc");
  // Dropping two bytes keeps the size even, so this refusal is for the missing terminator and not
  // for the odd size tried next.
  EXPECT_EQ(DecodeString(enc.data(), enc.size() - 2, &s), kValueData);  // no terminator
  EXPECT_EQ(DecodeString(enc.data(), 3, &s), kValueData);               // odd size
}

// The IDs of a value, and which of them the back-reference index keeps.
TEST(Syntax, ValueIdsAndTheIndexedTargets) {
  // Seven 32-bit numbers: the type first, then three different IDs in the last slots, so the
  // result shows which slot a type makes use of. Type 2 yields 31, type 6 yields 33 and type 5
  // none.
  const auto obit = [&](uint32_t type) { return EncodeU32s({type, 0, 0, 0, 31, 32, 33}); };
  struct Case {
    const char* what;
    uint32_t syntax;
    int32_t nickname;
    uint32_t flags;
    std::vector<uint8_t> data;
    int code;
    // ids keeps order and repeats, so the list 3, 4, 3 stays as it is, while indexed holds each
    // target once: 3, 4. Only IndexedTargets is given the flags, so a name that is not present
    // still has the ID 5 but indexes nothing; back links and obituaries are indexed even then.
    std::vector<uint32_t> ids, indexed;
  } cases[] = {
      {"name", kSynDistName, kNoNickname, kValuePresent, EncodeU32s({5}), kOk, {5}, {5}},
      {"name not present", kSynDistName, kNoNickname, 0, EncodeU32s({5}), kOk, {5}, {}},
      {"name of a reserved ID", kSynDistName, kNoNickname, kValuePresent, EncodeU32s({0xFF000024}),
       kOk, {0xFF000024}, {}},
      {"ACL: the trustee", kSynObjectACL, 8, kValuePresent, EncodeU32s({7, 0xFF000001, 0x1F}), kOk,
       {7}, {7}},
      {"class name: schema", kSynClassName, 64, kValuePresent, EncodeU32s({40}), kOk, {}, {}},
      {"reference: never indexed", kSynDistName, kNicknameReference, kValuePresent, EncodeU32s({5}),
       kOk, {5}, {}},
      {"back link not present", kSynBackLink, kNicknameBackLink, 0, EncodeU32s({9, 99}), kOk, {9}, {9}},
      {"obituary moved, not present", kSynOctetString, kNicknameObituary, 0, obit(2), kOk, {31},
       {31}},
      {"obituary back link", kSynOctetString, kNicknameObituary, 0, obit(6), kOk, {33}, {33}},
      {"obituary new name", kSynOctetString, kNicknameObituary, 0, obit(5), kOk, {}, {}},
      {"ID list, each once", kSynOctetString, kNicknameIdList, kValuePresent, EncodeU32s({3, 4, 3}),
       kOk, {3, 4, 3}, {3, 4}},
      {"path too short", kSynPath, kNoNickname, kValuePresent, EncodeU32s({1}), kValueData, {}, {}},
      {"no such syntax", 99, kNoNickname, kValuePresent, EncodeU32s({1}), kInvalidParameter, {}, {}},
  };
  for (const Case& c : cases) {
    // Both start with a stray 1, so a function that appended to its output instead of replacing it
    // would fail the comparison.
    std::vector<uint32_t> ids{1}, indexed{1};
    EXPECT_EQ(ValueIds(c.syntax, c.nickname, c.data.data(), c.data.size(), &ids), c.code) << c.what;
    EXPECT_EQ(IndexedTargets(c.syntax, c.nickname, c.flags, c.data.data(), c.data.size(),
                             &indexed),
              c.code)
        << c.what;
    // After a refusal only the status is checked; what the vectors then hold is left open.
    if (c.code != kOk) continue;
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(indexed, c.indexed) << c.what;
  }
}

}  // namespace
}  // namespace treestore::test
