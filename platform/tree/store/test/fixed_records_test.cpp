// The fixed records of a set as the repair reads them, in a new set and in a
// set of the previous format brought up to date at open.
#include <string>

#include "db.h"
#include "fixture.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class FixedRecordsTest : public StoreTest {
 protected:
  // Every fixed record as a set of this format holds it.
  void ExpectFixedRecords() {
    Partitions parts(*store_);
    for (uint32_t id = 0; id <= kPartitionBindery; ++id) {
      SCOPED_TRACE(id);
      PartitionRecord p;
      ASSERT_EQ(parts.get(id, &p), kOk);
      EXPECT_EQ(p.state, kFixedRecordField);
      if (id == kPartitionSystem)
        EXPECT_EQ(p.type, store_->pseudoServerId());
      else
        EXPECT_EQ(p.type, kFixedRecordField);
    }
    PartitionRecord bindery;
    ASSERT_EQ(parts.get(kPartitionBindery, &bindery), kOk);
    Entries en(*store_);
    EntryRecord emu, supervisor, top;
    ASSERT_EQ(en.get(bindery.root, &emu), kOk);
    EXPECT_EQ(emu.partition, kPartitionBindery);
    EXPECT_EQ(emu.parent, store_->pseudoServerId());
    EXPECT_EQ(emu.flags, kEntryPresent | kEntryPartitionRoot);
    ASSERT_EQ(en.get(kSupervisorId, &supervisor), kOk);
    EXPECT_EQ(supervisor.partition, kPartitionBindery);
    EXPECT_EQ(supervisor.parent, emu.id);
    EXPECT_EQ(supervisor.rdn, u"CN=Supervisor");
    // Counts as the tree check recounts them.
    uint32_t n;
    ASSERT_EQ(en.get(store_->topId(), &top), kOk);
    ASSERT_EQ(en.countChildren(top.id, &n), kOk);
    EXPECT_EQ(top.subordinateCount, n);
    EXPECT_EQ(emu.subordinateCount, 1u);
  }
};

TEST_F(FixedRecordsTest, NewSetHoldsThem) {
  ExpectFixedRecords();
  // Definition values live under their reserved attribute.
  AttributeDef d;
  d.name = u"Colour";
  d.syntax = kSynCIString;
  ASSERT_EQ(Schema(*store_).createAttribute(&d), kOk);
  ValueRecord v;
  EXPECT_EQ(Values(*store_).firstOf(d.id, 0xFF00000Cu, &v), kOk);
  // The Supervisor's ID is never handed out, even by a range that covers it.
  std::unique_ptr<Store> wide;
  StoreOptions o;
  o.create = true;
  o.idBase = kSupervisorId - 2;
  o.idLimit = kSupervisorId + 8;  // the fixed entries take six of the range
  ASSERT_EQ(Store::open(*dir_, "AXT", o, &wide), kOk);
  for (int i = 0; i < 2; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(wide->allocateId(&id), kOk);
    EXPECT_NE(id, kSupervisorId);
  }
}

TEST_F(FixedRecordsTest, PreviousFormatIsBroughtUpToDateAtOpen) {
  AttributeDef d;
  d.name = u"Colour";
  d.syntax = kSynCIString;
  ASSERT_EQ(Schema(*store_).createAttribute(&d), kOk);
  PartitionRecord bindery;
  ASSERT_EQ(Partitions(*store_).get(kPartitionBindery, &bindery), kOk);
  // The set as format 2 kept it.
  std::string sql =
      "UPDATE partition SET state=0, type=CASE WHEN id=0 THEN type ELSE 0 END;"
      "UPDATE partition SET root=0 WHERE id=3;"
      "DELETE FROM entry WHERE id IN (" + std::to_string(kSupervisorId) + "," +
      std::to_string(bindery.root) + ");"
      "UPDATE value SET attr=" + std::to_string(kAttrDefinitionFormat2) +
      " WHERE attr=" + std::to_string(kAttrDefinition) + ";"
      "UPDATE meta SET value=2 WHERE key='format';";
  ASSERT_EQ(store_->db().execScript(sql.c_str()), kOk);
  Reopen();
  ExpectFixedRecords();
  AttributeDef back;
  ASSERT_EQ(Schema(*store_).readAttribute(d.id, &back), kOk);
  EXPECT_EQ(back.syntax, uint32_t(kSynCIString));
  ValueRecord v;
  EXPECT_EQ(Values(*store_).firstOf(d.id, kAttrDefinitionFormat2, &v), kNoSuchAttribute);
}

}  // namespace
}  // namespace treestore::test
