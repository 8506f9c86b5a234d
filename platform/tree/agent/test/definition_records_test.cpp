// Store slots 22 and 25: the record of a definition entry a loader inserts,
// made from the built-in definition of its nickname.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../builtin_schema.h"
#include "fixture.h"
#include "tree/codes.h"
#include "treestore/status.h"
#include "treestore/types.h"

namespace treeagent::test {
namespace {

using treestore::kClassAttributeDef;
using treestore::kClassClassDef;
using treestore::kEntryExists;
using treestore::kInvalidRequest;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchClass;
using treestore::kNoSuchEntry;
using treestore::kNoTransaction;

class DefinitionRecordTest : public CiaTest {
 protected:
  // In one transaction under the exclusive lock: a definition entry named
  // `name` of class `cls` with `nickname` in its subordinate-count field,
  // as a loader inserts it. The fixture's set holds no built-in definitions.
  uint32_t Insert(uint32_t cls, const char16_t* name, uint32_t nickname) {
    std::vector<unsigned short> text(name, name + std::char_traits<char16_t>::length(name));
    text.push_back(0);
    unsigned short dots[] = {'.', '=', 0};
    TIMESTAMP ts{1700000000, 1, 0};
    uint32_t made = 0;
    Exclusive();
    EXPECT_EQ(cia_->beginTransaction(), 0);
    // Nicknames 1 and 2 are the class and attribute containers.
    Rec container, child;
    EXPECT_EQ(entry().use(&container, cia_->nickNameToID(cls == kClassClassDef ? 1 : 2)), 0);
    EXPECT_EQ(entry().insertChild(&container, text.data(), dots, cls, 1, &ts, &child), 0);
    EXPECT_EQ(entry().setSubordinateCount(&child, nickname), 0);
    made = entry().id(&child);
    entry().free(&container);
    entry().free(&child);
    EXPECT_EQ(cia_->endTransaction(), 0);
    Unlock();
    return made;
  }

  // Slot 22 or 25 on `id` under the exclusive lock in a transaction.
  int Create(bool isClass, uint32_t id, unsigned* a = nullptr, unsigned* b = nullptr) {
    Exclusive();
    EXPECT_EQ(cia_->beginTransaction(), 0);
    int st = isClass ? store().createClassDef(id, a, b) : store().createAttribDef(id, a);
    if (st == 0)
      EXPECT_EQ(cia_->endTransaction(), 0);
    else
      EXPECT_EQ(cia_->abortTransaction(0), 0);
    Unlock();
    return st;
  }
};

TEST_F(DefinitionRecordTest, BuiltInNicknameGivesTheLoadersRecord) {
  // In order: later rows find what earlier ones made.
  struct Case {
    const char* what;
    bool isClass;
    uint32_t nickname;
    int status;
    uint32_t attr;        // slot 25's out word; 0: the entry's own ID
    unsigned unresolved;  // slot 22's: rule and template members no definition holds yet
  } cases[] = {
      {"plain attribute", false, 37, 0, 0, 0},
      {"attribute whose values use a reserved ID", false, 232, 0, 0xFF000008, 0},
      {"sized string attribute", false, 240, 0, 0, 0},
      // Top's members: Object Class, Description, Reference, ACL and
      // Inherited ACL.
      {"class whose rule members are not defined yet", true, 143, 0, 0, 5},
      {"class whose superclass and naming the rows before made", true, 163, 0, 0, 3},
      {"user attribute", false, 0xFFFFFFFF, kNoSuchAttribute, 0, 0},
      {"user class", true, 0xFFFFFFFF, kNoSuchClass, 0, 0},
      {"nickname of no built-in", false, 5, kNoSuchAttribute, 0, 0},
      {"nickname above the range", true, 300, kNoSuchClass, 0, 0},
      {"class nickname on an attribute", false, 163, kNoSuchAttribute, 0, 0},
      {"nickname another definition holds", false, 37, kEntryExists, 0, 0},
      {"class nickname another class holds", true, 143, kEntryExists, 0, 0},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::u16string name = u"Loaded " + std::u16string(1, char16_t(u'A' + n++));
    uint32_t id = Insert(k.isClass ? kClassClassDef : kClassAttributeDef, name.c_str(),
                         k.nickname);
    unsigned a = 0xDEAD, b = 0xDEAD;
    ASSERT_EQ(Create(k.isClass, id, &a, &b), k.status);
    Shared();
    Rec def;
    int used = schema().use(&def.handle, id);
    if (k.status != 0) {
      // Nothing was written: the entry stays without a record.
      EXPECT_NE(used, 0);
      Unlock();
      continue;
    }
    ASSERT_EQ(used, 0);
    EXPECT_EQ(schema().nickName(def.handle), int(k.nickname));
    if (k.isClass) {
      const BuiltInClass& row = *BuiltInClassOf(int(k.nickname));
      EXPECT_EQ(schema().flags(def.handle), LoadedClassFlags(row));
      EXPECT_EQ(a, LoadedClassFlags(row));
      unsigned missing = 0;
      for (int r = 0; r < CIA_RULE_COUNT; ++r) {
        std::vector<uint32_t> want, got;
        for (const uint32_t* p = row.rules[r]; *p != 0xFFFFFFFFu; ++p) {
          uint32_t member = cia_->nickNameToID(int(*p));
          if (member == 0xFFFFFFFFu)
            ++missing;
          else
            want.push_back(member);
        }
        for (unsigned i = 0; i < schema().ruleBaseCount(def.handle, RULE_TYPE(r)); ++i)
          got.push_back(schema().ruleID(def.handle, RULE_TYPE(r), i));
        EXPECT_EQ(got, want) << "rule " << r;
      }
      for (const DSACL* t = row.templates; t && t->trustee != 0xFFFFFFFFu; ++t)
        if (cia_->nickNameToID(int(t->attrID)) == 0xFFFFFFFFu) ++missing;
      EXPECT_EQ(missing, k.unresolved);
      EXPECT_EQ(b, k.unresolved);
    } else {
      const BuiltInAttribute& row = *BuiltInAttributeOf(int(k.nickname));
      uint32_t lower, upper;
      BuiltInBounds(row, &lower, &upper);
      EXPECT_EQ(schema().syntax(def.handle), row.syntax);
      EXPECT_EQ(schema().flags(def.handle), LoadedAttributeFlags(row));
      EXPECT_EQ(schema().lower(def.handle), lower);
      EXPECT_EQ(schema().upper(def.handle), upper);
      EXPECT_EQ(a, k.attr ? k.attr : id);
      if (!k.attr) EXPECT_EQ(cia_->nickNameToID(int(k.nickname)), id);
    }
    schema().unuse(&def.handle);
    Unlock();
  }
}

TEST_F(DefinitionRecordTest, RefusedWithoutTheLockOrATransactionOrTwice) {
  uint32_t attr = Insert(kClassAttributeDef, u"Loaded Grace", 37);
  uint32_t cls = Insert(kClassClassDef, u"Loaded Manager", 163);
  Shared();
  EXPECT_EQ(store().createAttribDef(attr, nullptr), CIA_ERR_LOCK_NOT_HELD);
  EXPECT_EQ(store().createClassDef(cls, nullptr, nullptr), CIA_ERR_LOCK_NOT_HELD);
  Unlock();
  Exclusive();
  EXPECT_EQ(store().createAttribDef(attr, nullptr), kNoTransaction);
  EXPECT_EQ(store().createClassDef(cls, nullptr, nullptr), kNoTransaction);
  Unlock();

  // The wrong kind of entry, and an entry that does not exist.
  EXPECT_EQ(Create(false, cls), kInvalidRequest);
  EXPECT_EQ(Create(true, attr), kInvalidRequest);
  EXPECT_EQ(Create(false, 0x00FFFFF0), kNoSuchEntry);

  // Inside a schema transaction, as the loaders call it; a second call
  // finds the record there.
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  ASSERT_EQ(schema().beginTransaction(), 0);
  EXPECT_EQ(store().createAttribDef(attr, nullptr), 0);
  EXPECT_EQ(store().createAttribDef(attr, nullptr), kEntryExists);
  ASSERT_EQ(schema().endTransaction(), 0);
  ASSERT_EQ(cia_->endTransaction(), 0);
  Unlock();
  EXPECT_EQ(Create(true, cls), 0);
  EXPECT_EQ(Create(true, cls), kEntryExists);
}

}  // namespace
}  // namespace treeagent::test
