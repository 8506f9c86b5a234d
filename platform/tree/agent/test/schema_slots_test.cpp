// Schema slots the local repair leans on: the schema cache start (75) and
// the value of a definition entry that has none (23, mode 5).
#include <gtest/gtest.h>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/oid.h"
#include "tree/paramstore.h"
#include "treestore/damage.h"
#include "treestore/datadir.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/types.h"

namespace treeagent::test {
namespace {

using treestore::DamageBuilder;
using treestore::DataDir;
using treestore::kAttrDefinition;
using treestore::kClassAttributeDef;
using treestore::kInconsistent;
using treestore::kOk;
using treestore::kSynCIString;
using treestore::Store;
using treestore::StoreOptions;

using SchemaSlotsTest = CiaTest;

TEST_F(SchemaSlotsTest, SchemaCacheStartReadsTheSchemaAtStoreLevel) {
  EXPECT_EQ(cia_->initSchemaCache(0), 0);

  // With the agent down the set is opened at store level for it.
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(store().state(), 0);
  EXPECT_EQ(cia_->initSchemaCache(0), 0);
  EXPECT_EQ(store().state(), 1);

  // A set that opens only restricted: the plain start is refused, the
  // restricted one goes on.
  ASSERT_EQ(TreeParamSet("q7r.test.store.restricted", "1"), 0);
  EXPECT_EQ(cia_->initSchemaCache(0), -6061);
  EXPECT_EQ(cia_->initSchemaCache(1), 0);
  ASSERT_EQ(TreeParamSet("q7r.test.store.restricted", nullptr), 0);

  // A definition that does not decode is found.
  ASSERT_EQ(store().close(), 0);
  {
    std::unique_ptr<DataDir> dir;
    ASSERT_EQ(DataDir::open(data_, false, &dir), kOk);
    std::unique_ptr<Store> s;
    ASSERT_EQ(Store::open(*dir, "", StoreOptions(), &s), kOk);
    ASSERT_EQ(DamageBuilder(*s).brokenDefinition(description_, {1, 2, 3}), kOk);
  }
  EXPECT_EQ(cia_->initSchemaCache(0), kInconsistent);
}

TEST_F(SchemaSlotsTest, ModeFiveWritesTheValueOfADefinitionEntryWithoutOne) {
  const char16_t* name = u"Colour";
  std::vector<unsigned short> text(name, name + 6);
  text.push_back(0);
  unsigned short dots[] = {'.', '=', 0};
  TIMESTAMP ts{1700000000, 1, 0};
  uint32_t made = 0;
  // The entry alone, as a repair's loader inserts it first.
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  {
    Rec container, child;
    ASSERT_EQ(entry().use(&container, cia_->nickNameToID(2)), 0);
    ASSERT_EQ(entry().insertChild(&container, text.data(), dots, kClassAttributeDef, 1, &ts,
                                  &child),
              0);
    made = entry().id(&child);
    entry().free(&container);
    entry().free(&child);
  }
  ASSERT_EQ(cia_->endTransaction(), 0);

  uint8_t oid[DS_OID_SIZE] = {};
  uint32_t id = 0;
  ASSERT_EQ(cia_->beginTransaction(), 0);
  ASSERT_EQ(cia_->createAttributeDefinition(text.data(), 5, 0x1 | 0x100, kSynCIString, 0,
                                            0xFFFFFFFF, oid, 150, &ts, &id),
            0);
  ASSERT_EQ(cia_->endTransaction(), 0);
  Unlock();
  EXPECT_EQ(id, made);

  Shared();
  Rec def;
  ASSERT_EQ(schema().use(&def.handle, id), 0);
  EXPECT_EQ(schema().syntax(def.handle), uint32_t(kSynCIString));
  EXPECT_EQ(schema().nickName(def.handle), 150);
  schema().unuse(&def.handle);
  Rec e, v;
  ASSERT_EQ(entry().use(&e, id), 0);
  ASSERT_EQ(entry().getAttributeOf(&e, &v, kAttrDefinition), 0);
  TIMESTAMP cts = value().cts(&v);
  EXPECT_EQ(cts.seconds, ts.seconds);
  value().free(&v);
  entry().free(&e);
  Unlock();

  // With its value there, mode 5 rewrites the definition like any other mode.
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  ASSERT_EQ(cia_->createAttributeDefinition(text.data(), 5, 0x1 | 0x100 | 0x40, kSynCIString, 0,
                                            0xFFFFFFFF, oid, 150, &ts, &id),
            0);
  ASSERT_EQ(cia_->endTransaction(), 0);
  Unlock();
  Shared();
  ASSERT_EQ(schema().use(&def.handle, id), 0);
  EXPECT_EQ(schema().flags(def.handle) & 0x40, 0x40u);
  schema().unuse(&def.handle);
  Unlock();
}

}  // namespace
}  // namespace treeagent::test
