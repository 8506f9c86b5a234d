/*
 * Exercises how attribute and class definitions are stored, looked up, changed and removed, and
 * how their packed values decode. Schema works on top of a Store, where a definition is an entry
 * whose packed form is a value and whose nickname sits in the entry's subordinate count column.
 * Tests therefore mix Schema calls with plain SQL on the store's connection to set up states that
 * the calls alone would not produce. Reopening the store in the middle of a test separates what
 * was written to the set from what objects held in memory. The codec test at the end needs no
 * store and works on byte vectors alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "fixture.h"
#include "tables.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class SchemaTest : public StoreTest {
 protected:
  // Gives a valid definition that differs from others only in name and nickname. The oid is the
  // same each time, so tests that create several also rely on equal oids being accepted. The ID
  // stays unset until createAttribute fills it in.
  AttributeDef Attr(const char16_t* name, int32_t nick) {
    AttributeDef d;
    d.name = name;
    d.nickname = nick;
    d.syntax = kSynCIString;
    d.flags = kSfSingleValued;
    d.lower = 1;
    d.upper = 64;
    d.oid[0] = 0x55;
    return d;
  }
};

TEST_F(SchemaTest, DefinitionsRoundTripByIdNameAndNickname) {
  Schema schema(*store_);
  AttributeDef cn = Attr(u"CN", 30);
  ASSERT_EQ(schema.createAttribute(&cn), kOk);
  ClassDef user;
  user.name = u"User";
  user.nickname = 40;
  user.flags = kSfEffective | kSfClass;
  // createAttribute has written the new ID into cn, so the attribute must be created before the
  // class rules can name it.
  user.rules[kRuleNaming] = {cn.id};
  user.rules[kRuleMandatory] = {cn.id};
  user.rules[kRuleOptional] = {7, 8, 9};
  user.templates = {{1, 2, 3}, {4, 5, 6}};
  ASSERT_EQ(schema.createClass(&user), kOk);
  Reopen();
  // A new Schema on the reopened store makes the answers below come from the set, not from
  // anything the first Schema held.
  Schema again(*store_);

  uint32_t id = 0;
  // Stored as "CN" and asked for as "cn": names match without regard to case. The first argument
  // picks attributes (false) or classes (true).
  ASSERT_EQ(again.findByName(false, u"cn", &id), kOk);
  EXPECT_EQ(id, cn.id);
  ASSERT_EQ(again.findByNickname(40, &id), kOk);
  EXPECT_EQ(id, user.id);
  EXPECT_EQ(again.findByName(true, u"CN", &id), kNoSuchEntry);  // not a class

  AttributeDef a;
  ASSERT_EQ(again.readAttribute(cn.id, &a), kOk);
  EXPECT_EQ(a.name, u"CN");
  EXPECT_EQ(a.nickname, 30);
  EXPECT_EQ(a.upper, 64u);
  EXPECT_EQ(a.oid, cn.oid);
  ClassDef c;
  ASSERT_EQ(again.readClass(user.id, &c), kOk);
  EXPECT_EQ(c.rules, user.rules);
  EXPECT_EQ(c.templates, user.templates);
  EXPECT_EQ(again.readClass(cn.id, &c), kNoSuchEntry);  // an attribute is not a class
  uint32_t syntax;
  ASSERT_EQ(again.attributeSyntax(cn.id, &syntax), kOk);
  EXPECT_EQ(syntax, uint32_t(kSynCIString));
}

// Sets made before the nickname index lack it: open adds it, and lookups by
// nickname still skip entries outside the schema whose subordinate count
// happens to equal the nickname.
TEST_F(SchemaTest, OpenAddsTheNicknameIndexToAnOlderSet) {
  Schema schema(*store_);
  AttributeDef a = Attr(u"Phone", 60);
  ASSERT_EQ(schema.createAttribute(&a), kOk);
  const uint32_t child = Add(store_->topId(), u"O=Org");
  Entries entries(*store_);
  EntryRecord e;
  ASSERT_EQ(entries.get(child, &e), kOk);
  // Nicknames share this column, so a lookup of 60 now has two candidate rows, the organisation
  // and the attribute, and has to return the attribute.
  e.subordinateCount = 60;
  ASSERT_EQ(entries.update(e), kOk);
  ASSERT_EQ(store_->db().execScript("DROP INDEX entry_subcount"), kOk);
  Reopen();
  detail::Stmt q(store_->db(),
                 "SELECT 1 FROM sqlite_master WHERE type='index' AND name='entry_subcount'");
  // step() gives 1 when there is a row, so the index exists again after the open.
  EXPECT_EQ(q.step(), 1);
  uint32_t id = 0;
  ASSERT_EQ(Schema(*store_).findByNickname(60, &id), kOk);
  EXPECT_EQ(id, a.id);
}

TEST_F(SchemaTest, CreateRefusesDuplicatesAndBadNicknames) {
  Schema schema(*store_);
  AttributeDef a = Attr(u"Mail", 50);
  ASSERT_EQ(schema.createAttribute(&a), kOk);
  // Without a nickname only the name can clash, and it does although the case differs.
  AttributeDef sameName = Attr(u"MAIL", kNoNickname);
  EXPECT_EQ(schema.createAttribute(&sameName), kEntryExists);
  AttributeDef sameNick = Attr(u"Other", 50);
  EXPECT_EQ(schema.createAttribute(&sameNick), kEntryExists);
  // "Other" can be tried again and again because each creation before was refused and left no
  // entry of that name.
  AttributeDef containerNick = Attr(u"Other", 2);  // the attribute container's nickname
  EXPECT_EQ(schema.createAttribute(&containerNick), kEntryExists);
  // No definition holds 248, so the refusal is about the range of nicknames and has a code of its
  // own, unlike the clashes above.
  AttributeDef tooBig = Attr(u"Other", 248);
  EXPECT_EQ(schema.createAttribute(&tooBig), kInvalidParameter);
}

// A nickname's definition is looked up again once anything may have changed
// it: inside a transaction, whatever path wrote on the connection or rolled
// its writes back, and between transactions, whatever other connection
// committed.
TEST_F(SchemaTest, ANicknameLookupSeesEveryChangeAtOnce) {
  // A second connection to the same set; only the last case writes through it.
  std::unique_ptr<Store> other;
  ASSERT_EQ(Store::open(*dir_, "AXD", StoreOptions{}, &other), kOk);
  struct Case {
    const char* path;
    // Run in a transaction of `s` that has just looked `nick` up (none);
    // returns the ID the lookup answers next (0: none).
    std::function<uint32_t(Store& s, Store& other, int32_t nick)> change;
  };
  const Case cases[] = {
      {"a schema call",
       [this](Store& s, Store&, int32_t nick) {
         AttributeDef d = Attr(u"Made", nick);
         EXPECT_EQ(Schema(s).createAttribute(&d), kOk);
         return d.id;
       }},
      {"a statement of the connection",
       [this](Store& s, Store&, int32_t nick) {
         AttributeDef d = Attr(u"Renumbered", kNoNickname);
         EXPECT_EQ(Schema(s).createAttribute(&d), kOk);
         uint32_t id;
         // Asked again after the creation, so that "none" is the latest answer when the plain
         // UPDATE below changes the row without going through Schema.
         EXPECT_EQ(Schema(s).findByNickname(nick, &id), kNoSuchEntry);
         detail::Stmt u(s.db(), "UPDATE entry SET subcount=?1 WHERE id=?2");
         EXPECT_EQ(u.bindU(1, uint32_t(nick)).bindU(2, d.id).exec(), kOk);
         return d.id;
       }},
      {"a savepoint rolled back",
       [this](Store& s, Store&, int32_t nick) {
         // savepoint() returns the nesting depth, so a result above 0 means that one is open.
         EXPECT_GT(s.savepoint(), 0);
         AttributeDef d = Attr(u"Undone", nick);
         EXPECT_EQ(Schema(s).createAttribute(&d), kOk);
         uint32_t id = 0;
         // The lookup has to succeed before the rollback; otherwise the case would not show that a
         // found answer is dropped along with the write.
         EXPECT_EQ(Schema(s).findByNickname(nick, &id), kOk);
         EXPECT_EQ(id, d.id);
         EXPECT_EQ(s.rollbackSavepoint(), kOk);
         return 0u;
       }},
      {"a write scope rolled back",
       [this](Store& s, Store&, int32_t nick) {
         // The scope lives until the lambda returns, so its rollback is done before the loop looks
         // the nickname up again. The outer transaction stays open for the loop to commit.
         detail::WriteScope w(s.db());
         EXPECT_EQ(w.status(), kOk);
         AttributeDef d = Attr(u"Abandoned", nick);
         EXPECT_EQ(Schema(s).createAttribute(&d), kOk);
         uint32_t id = 0;
         EXPECT_EQ(Schema(s).findByNickname(nick, &id), kOk);
         EXPECT_EQ(id, d.id);
         return 0u;  // no commit: the scope rolls back
       }},
      {"another connection between transactions",
       [this](Store& s, Store& other, int32_t nick) {
         // Ends the transaction of `s` so that the other connection's write falls between two of
         // them. The begin() below opens the next one, which the loop's final commit needs.
         EXPECT_EQ(s.commit(), kOk);
         AttributeDef d = Attr(u"Elsewhere", nick);
         EXPECT_EQ(Schema(other).createAttribute(&d), kOk);
         EXPECT_EQ(s.begin(), kOk);
         return d.id;
       }},
  };
  int32_t nick = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The five cases use 201 to 205. Each needs a nickname of its own because some cases leave
    // their definition behind, and the first lookup of the next case must find none.
    ++nick;
    ASSERT_EQ(store_->begin(), kOk);
    uint32_t id = 0;
    // This miss is the answer that the change must overturn; without it a remembered result could
    // not show up as stale.
    EXPECT_EQ(Schema(*store_).findByNickname(nick, &id), kNoSuchEntry);
    const uint32_t want = c.change(*store_, *other, nick);
    int st = Schema(*store_).findByNickname(nick, &id);
    if (want) {
      EXPECT_EQ(st, kOk);
      EXPECT_EQ(id, want);
    } else {
      EXPECT_EQ(st, kNoSuchEntry);
    }
    ASSERT_EQ(store_->commit(), kOk);
  }
}

TEST_F(SchemaTest, RemoveRefusedWhileInUse) {
  Schema schema(*store_);
  AttributeDef a = Attr(u"Mail", kNoNickname);
  ASSERT_EQ(schema.createAttribute(&a), kOk);
  uint32_t e = Add(store_->topId(), u"O=org");
  ValueRecord v;
  v.entry = e;
  v.attr = a.id;
  v.data = {1};
  ASSERT_EQ(Values(*store_).insert(&v), kOk);
  // One value of the attribute on any entry is enough to block the removal of its definition.
  EXPECT_EQ(schema.remove(a.id), Schema::kSchemaInUse);
  // purge takes the row itself away, by the ID that insert put into v, after which nothing uses
  // the attribute.
  ASSERT_EQ(Values(*store_).purge(v.id), kOk);
  ASSERT_EQ(schema.remove(a.id), kOk);
  uint32_t id;
  EXPECT_EQ(schema.findByName(false, u"Mail", &id), kNoSuchEntry);
}

// Every object may hold its rights: "Top" admits "ACL" and "Inherited
// ACL", in a new set and in one of the format before, which gets them (and
// the definition it lacked) when opened, once.
class RightsSchemaTest : public StoreTest {
 protected:
  uint32_t Id(bool isClass, const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(*store_).findByName(isClass, name, &id), kOk);
    return id;
  }
  std::vector<uint32_t> TopOptional() {
    ClassDef top;
    EXPECT_EQ(Schema(*store_).readClass(Id(true, u"Top"), &top), kOk);
    return top.rules[kRuleOptional];
  }
  // False means either that the attribute is not defined or that "Top" does not list it. Only the
  // optional rule of "Top" itself is searched.
  bool TopAdmits(const char16_t* attribute) {
    uint32_t id;
    if (Schema(*store_).findByName(false, attribute, &id) != kOk) return false;
    const std::vector<uint32_t> optional = TopOptional();
    return std::find(optional.begin(), optional.end(), id) != optional.end();
  }
  // The class definition's value row, as the store keeps it.
  std::string TopRow() {
    // quote() turns the bytes and the modification stamp into text, so comparing two results also
    // reveals a rewrite of equal bytes under a new stamp.
    detail::Stmt q(store_->db(),
                   "SELECT quote(data)||quote(mts) FROM value WHERE entry=?1 AND attr=?2");
    EXPECT_EQ(q.bindU(1, Id(true, u"Top")).bindU(2, kAttrDefinition).step(), 1);
    return q.text(0);
  }
  int64_t Format() {
    detail::Stmt q(store_->db(), "SELECT value FROM meta WHERE key='format'");
    EXPECT_EQ(q.step(), 1);
    return q.i64(0);
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on with the old format
  // number.
  void SetFormat(int format) {
    const std::string sql = "UPDATE meta SET value=" + std::to_string(format) + " WHERE key='format';";
    ASSERT_EQ(store_->db().execScript(sql.c_str()), kOk);
  }
};

// The rights of a new tree: its objects browse the root, the
// administrator manages the organisation.
TEST_F(RightsSchemaTest, ANewTreeAdmitsRightsAndHoldsThem) {
  SeedResult seeded;
  SeedSample(&seeded);
  EXPECT_TRUE(TopAdmits(u"ACL"));
  EXPECT_TRUE(TopAdmits(u"Inherited ACL"));
  // Each pair is an entry and the one ACL value expected on it. On the tree root the trustee is
  // the root itself, on the organisation it is the administrator.
  const std::pair<uint32_t, std::vector<uint8_t>> cases[] = {
      {seeded.treeRoot, EncodeAcl(seeded.treeRoot, kEntryRightsId, kBrowseEntryRight)},
      {seeded.organisation, EncodeAcl(seeded.admin, kEntryRightsId, kSupervisorEntryRight)}};
  for (const auto& [entry, acl] : cases) {
    std::vector<ValueRecord> values;
    ValueKey next;
    bool more = true;
    ASSERT_EQ(Values(*store_).list(entry, Id(false, u"ACL"), ValueKey{}, 8, 4096, &values, &next,
                                   &more),
              kOk);
    // Must stop the test when it fails, since values[0] is read next.
    ASSERT_EQ(values.size(), 1u) << entry;
    EXPECT_EQ(values[0].data, acl) << entry;
  }
}

TEST_F(RightsSchemaTest, ASetOfTheFormatBeforeAdmitsThemWhenOpened) {
  SeedResult seeded;
  SeedSample(&seeded);
  // As the format before made it: "Top" without either, no "Inherited ACL".
  Schema schema(*store_);
  const uint32_t acl = Id(false, u"ACL");
  ClassDef top;
  ASSERT_EQ(schema.readClass(Id(true, u"Top"), &top), kOk);
  std::erase_if(top.rules[kRuleOptional], [&](uint32_t id) {
    return id == acl || id == Id(false, u"Inherited ACL");
  });
  // "Top" lets go of the attribute before its definition is removed, so its rules never name a
  // missing entry. "ACL" keeps its definition, as the seeded tree holds values of it.
  ASSERT_EQ(schema.updateClass(top), kOk);
  ASSERT_EQ(schema.remove(Id(false, u"Inherited ACL")), kOk);
  // Taken after both rights are gone, so the upgraded list must be exactly two longer.
  const std::vector<uint32_t> before = TopOptional();
  SetFormat(9);
  Reopen();
  EXPECT_EQ(Format(), detail::kFormatVersion);
  ASSERT_TRUE(TopAdmits(u"ACL"));
  ASSERT_TRUE(TopAdmits(u"Inherited ACL"));
  // What "Top" admitted stays, in its order, before the rights.
  const std::vector<uint32_t> after = TopOptional();
  ASSERT_EQ(after.size(), before.size() + 2);
  // std::equal reads as many elements of `after` as `before` has; the size check above guarantees
  // that they exist.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  // A set that admits them already is left as it is.
  const std::string row = TopRow();
  SetFormat(9);
  Reopen();
  EXPECT_EQ(Format(), detail::kFormatVersion);
  EXPECT_EQ(TopRow(), row);
  EXPECT_EQ(TopOptional(), after);
}

TEST(SchemaCodec, DamagedClassValuesAreReportedNotOverread) {
  ClassDef d;
  d.rules[kRuleSuper] = {1, 2};
  d.templates = {{1, 2, 3}};
  std::vector<uint8_t> good = EncodeClassDef(d);
  ClassDef out;
  // The unchanged bytes have to decode first, so that each failure below is due to its one change.
  ASSERT_EQ(DecodeClassDef(good.data(), good.size(), &out), kOk);
  // Overwrites one 32-bit word, lowest byte first, in a copy of `good`. Word 9, for example, is
  // bytes 36 to 39, the last word of the 40-byte header.
  auto withWord = [&](size_t word, uint32_t v) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 4; ++i) b[word * 4 + size_t(i)] = uint8_t(v >> (8 * i));
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
      {"template count too big", withWord(9, 0xFFFFFFFF)},
      {"rule count too big", withWord(10, 3)},
      {"counts that wrap in 32 bits", withWord(14, 0x40000000)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecodeClassDef(c.data.data(), c.data.size(), &out), kInconsistent) << c.what;
  AttributeDef a;
  // The buffer is longer than the 47 bytes claimed, as word 14 alone ends at byte 60, so the
  // refusal comes from the length passed in.
  EXPECT_EQ(DecodeAttributeDef(good.data(), 47, &a), kInconsistent);
}

}  // namespace
}  // namespace treestore::test
