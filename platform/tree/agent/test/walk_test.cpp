// Reading and writing the fixture tree through the handle tables: partitions,
// entries, siblings, values, time stamps, schema definitions and filters.
#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/damage.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"

namespace treeagent::test {
namespace {

TEST_F(CiaTest, WalksPartitionsEntriesSiblingsAndValues) {
  Shared();
  Rec p;
  std::vector<unsigned> parts;
  for (int st = store().firstPartition(&p); st == 0; st = store().nextPartition(&p))
    parts.push_back(part().id(&p));
  EXPECT_EQ(parts, (std::vector<unsigned>{0, 1, 2, 3, 4}));
  EXPECT_EQ(store().nextPartition(&p), CIA_ERR_NO_MORE_PARTITIONS);
  ASSERT_EQ(part().use(&p, 4), 0);
  EXPECT_EQ(part().rootID(&p), org_);
  unsigned count = 0;
  EXPECT_EQ(part().entryCount(&p, &count), 0);
  EXPECT_EQ(count, 4u);

  Rec e;
  ASSERT_EQ(entry().use(&e, org_), 0);
  ASSERT_EQ(entry().child(&e), 0);
  std::vector<unsigned> kids{entry().id(&e)};
  while (entry().sibling(&e) == 0) kids.push_back(entry().id(&e));
  EXPECT_EQ(kids, (std::vector<unsigned>{a_, b_, c_}));
  EXPECT_EQ(entry().sibling(&e), DS_ERR_NO_SUCH_ENTRY);  // past the last: stays on c
  EXPECT_EQ(entry().id(&e), c_);
  EXPECT_EQ(entry().getPrevSibling(&e), 0);
  EXPECT_EQ(entry().id(&e), b_);
  EXPECT_EQ(entry().parentID(&e), org_);
  EXPECT_EQ(entry().partitionID(&e), 4u);

  // Values: the attribute's values in order, then the next attribute.
  Rec v;
  ASSERT_EQ(entry().use(&e, a_), 0);
  ASSERT_EQ(entry().getAttributeOf(&e, &v, description_), 0);
  EXPECT_EQ(value().entryID(&v), a_);
  EXPECT_EQ(value().flags(&v) & 0x8, 0x8u);
  ASSERT_EQ(value().next(&v), 0);
  EXPECT_EQ(value().size(&v), Bytes16(u"two").size());
  EXPECT_EQ(value().next(&v), CIA_ERR_NO_MORE_VALUES);
  ASSERT_EQ(entry().nextAttribute(&e, &v), 0);
  EXPECT_EQ(value().attrID(&v), seeAlso_);
  unsigned named = 0;
  EXPECT_EQ(value().extractEntryID(&v, &named), 0);
  EXPECT_EQ(named, b_);

  // b knows who refers to it.
  ASSERT_EQ(entry().use(&e, b_), 0);
  unsigned from = 0;
  ASSERT_EQ(entry().firstReferenceToMe(&e, &from, true, nullptr), 0);
  EXPECT_EQ(from, a_);
  EXPECT_EQ(entry().nextReferenceToMe(&e, &from, true, nullptr), DS_ERR_NO_SUCH_ENTRY);

  // Names are bounded by the caller's buffer.
  unsigned short small[3];
  EXPECT_EQ(entry().rdn(&e, small, 3), DS_ERR_BUFFER_TOO_SMALL);
  unsigned short name[64];
  // Full names are led by the delimiter that their readers skip or resolve
  // from the root; no form carries the store's top entry.
  struct Form {
    int form;
    const char16_t* name;
  } forms[] = {{2, u".CN=a.O=org"}, {3, u"CN=a.O=org"}, {4, u"a.org"}, {5, u".a.org"}};
  for (const Form& f : forms) {
    ASSERT_EQ(cia_->entryName(f.form, a_, sizeof name, name, 0), 0) << f.form;
    EXPECT_EQ(std::u16string((char16_t*)name), f.name) << f.form;
  }
  EXPECT_EQ(cia_->entryName(3, a_, 8, name, 0), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cia_->entryName(1, a_, sizeof name, name, 0), DS_ERR_BAD_ARGUMENT);

  value().free(&v);
  entry().free(&e);
  part().free(&p);
  Unlock();
}

TEST_F(CiaTest, HandlesReSeekAfterTheirEntryOrValueIsRemoved) {
  Exclusive();
  Rec walker, killer, v;
  ASSERT_EQ(entry().use(&walker, b_), 0);
  ASSERT_EQ(entry().use(&killer, b_), 0);
  ASSERT_EQ(entry().getAttribute(&killer, &v), 0);
  ASSERT_EQ(value().purge(&v), 0);
  ASSERT_EQ(entry().purge(&killer), 0);
  EXPECT_EQ(entry().flags(&walker), 0u);  // gone: reads find nothing
  ASSERT_EQ(entry().sibling(&walker), 0);
  EXPECT_EQ(entry().id(&walker), c_);

  // The same for values: the walk continues after a removed value.
  ASSERT_EQ(entry().use(&walker, a_), 0);
  ASSERT_EQ(entry().getAttributeOf(&walker, &v, description_), 0);
  ASSERT_EQ(value().purge(&v), 0);
  ASSERT_EQ(value().next(&v), 0);
  EXPECT_EQ(value().size(&v), Bytes16(u"two").size());
  for (Rec* r : {&walker, &killer}) entry().free(r);
  value().free(&v);
  Unlock();
}

// A handle answers from what it read only while nothing was written or
// undone since: another handle's write, a rollback and the change between a
// shared and an exclusive hold must all show.
TEST_F(CiaTest, HandleAnswersFollowWritesRollbacksAndHolds) {
  auto name = [&](Rec* e) {
    unsigned short buf[64];
    return entry().rdn(e, buf, 64) == 0 ? std::u16string((char16_t*)buf) : u"?";
  };
  Rec walker, writer;
  Shared();
  ASSERT_EQ(entry().use(&walker, org_), 0);
  ASSERT_EQ(entry().child(&walker), 0);
  EXPECT_EQ(entry().id(&walker), a_);
  EXPECT_EQ(name(&walker), u"CN=a");  // read when asked for
  ASSERT_EQ(entry().sibling(&walker), 0);
  EXPECT_EQ(name(&walker), u"CN=b");
  unsigned before = entry().flags(&walker);
  // A shared hold inside the same thread's shared hold shares its reads.
  Shared();
  EXPECT_EQ(entry().id(&walker), b_);
  Unlock();
  Unlock();

  Exclusive();
  EXPECT_EQ(entry().flags(&walker), before);
  unsigned depth = 0;
  ASSERT_EQ(store().beginTransaction(&depth), 0);
  ASSERT_EQ(entry().use(&writer, b_), 0);
  ASSERT_EQ(entry().setFlags(&writer, before | 0x40), 0);
  EXPECT_EQ(entry().flags(&walker), before | 0x40);  // the other handle's write
  ASSERT_EQ(store().abortTransaction(), 0);
  EXPECT_EQ(entry().flags(&walker), before);  // and its undoing
  ASSERT_EQ(entry().sibling(&walker), 0);
  EXPECT_EQ(entry().id(&walker), c_);
  Unlock();

  Shared();
  EXPECT_EQ(entry().id(&walker), c_);
  EXPECT_EQ(entry().getPrevSibling(&walker), 0);
  EXPECT_EQ(name(&walker), u"CN=b");
  Unlock();
  for (Rec* r : {&walker, &writer}) entry().free(r);
}

// Walks read only the key of each entry they reach; the handle's other
// answers must still be those of a fresh read, in either hold, after another
// handle's write, in a copy, and through the store-order walk.
TEST_F(CiaTest, WalkedHandlesAnswerEveryFieldAsAReadWould) {
  auto fields = [&](Rec* e) {
    TIMESTAMP cts = entry().cts(e), mts = entry().mts(e);
    return std::vector<uint64_t>{entry().id(e),          entry().partitionID(e),
                                 entry().parentID(e),    entry().classID(e),
                                 entry().flags(e),       entry().internalFlags(e),
                                 entry().subordinateCount(e),
                                 PackedStamp(cts),       PackedStamp(mts)};
  };
  auto asRead = [&](uint32_t id) {
    Rec r;
    EXPECT_EQ(entry().use(&r, id), 0);
    auto out = fields(&r);
    entry().free(&r);
    return out;
  };
  Rec walker, writer, copy;
  for (int hold : {CIA_LOCK_SHARED, CIA_LOCK_EXCLUSIVE}) {
    SCOPED_TRACE(hold);
    ASSERT_EQ(cia_->beginLock(hold, 0, 0), 0);
    ASSERT_EQ(entry().use(&walker, org_), 0);
    ASSERT_EQ(entry().child(&walker), 0);
    EXPECT_EQ(fields(&walker), asRead(a_));
    ASSERT_EQ(entry().sibling(&walker), 0);
    ASSERT_EQ(entry().duplicate(&copy, &walker), 0);
    EXPECT_EQ(entry().id(&walker), b_);  // the key alone
    EXPECT_EQ(fields(&copy), asRead(b_));
    EXPECT_EQ(fields(&walker), asRead(b_));
    Unlock();
  }

  Exclusive();
  ASSERT_EQ(entry().use(&walker, org_), 0);
  ASSERT_EQ(entry().child(&walker), 0);
  ASSERT_EQ(entry().use(&writer, a_), 0);
  unsigned flags = entry().flags(&writer);
  ASSERT_EQ(entry().setFlags(&writer, flags | 0x40), 0);
  EXPECT_EQ(entry().flags(&walker), flags | 0x40);  // written after the move
  ASSERT_EQ(entry().setFlags(&writer, flags), 0);
  Unlock();

  Shared();
  std::vector<std::vector<uint64_t>> walked, read;
  for (int st = store().firstEntry(&walker); st == 0; st = store().nextEntry(&walker)) {
    walked.push_back(fields(&walker));
    read.push_back(asRead(entry().id(&walker)));
  }
  EXPECT_EQ(walked, read);
  EXPECT_GE(walked.size(), 4u);
  // A copy of a freed handle's record names a handle the table no longer
  // knows, however recently it was asked for.
  Rec stale = walker;
  entry().free(&walker);
  EXPECT_EQ(entry().sibling(&stale), DS_ERR_NO_SUCH_ENTRY);
  Unlock();
  for (Rec* r : {&writer, &copy}) entry().free(r);
}

TEST_F(CiaTest, TimeStampsAreReadAndWritten) {
  Exclusive();
  Rec e, p;
  ASSERT_EQ(entry().use(&e, c_), 0);
  TIMESTAMP cts = entry().cts(&e);
  EXPECT_NE(cts.seconds, 0u);
  TIMESTAMP later{cts.seconds + 100, 3, 7};
  ASSERT_EQ(entry().setMts(&e, &later), 0);
  TIMESTAMP got = entry().mts(&e);
  EXPECT_EQ(cia_->compareTimeStamps(&got, &later), 0);
  EXPECT_LT(cia_->compareTimeStamps(&cts, &later), 0);

  ASSERT_EQ(entry().setAttributeDTS(&e, description_, &later), 0);
  unsigned attr = 0;
  TIMESTAMP dts{};
  ASSERT_EQ(entry().firstAttributeDTS(&e, &attr, &dts), 0);
  EXPECT_EQ(attr, description_);
  EXPECT_EQ(dts.eventID, 7u);

  // New stamps of a partition always come after its last issued one.
  ASSERT_EQ(part().use(&p, 4), 0);
  TIMESTAMP base{later.seconds + 1000, 1, 0};
  ASSERT_EQ(part().setLastTimeStampIssued(&p, &base), 0);
  TIMESTAMP fresh[3];
  ASSERT_EQ(cia_->newTimeStamps(3, 4, 0, fresh), 0);
  EXPECT_GT(cia_->compareTimeStamps(&fresh[0], &base), 0);
  EXPECT_GT(cia_->compareTimeStamps(&fresh[2], &fresh[1]), 0);
  TIMESTAMP last = part().lastTimeStampIssued(&p);
  EXPECT_EQ(cia_->compareTimeStamps(&last, &fresh[2]), 0);
  // Partition 0 with an entry of partition 4 (a per-replica attribute's
  // write): the stamp is partition 4's next.
  TIMESTAMP own{};
  ASSERT_EQ(entry().partitionID(&e), 4u);
  ASSERT_EQ(cia_->newTimeStamps(1, 0, c_, &own), 0);
  EXPECT_GT(cia_->compareTimeStamps(&own, &fresh[2]), 0);
  last = part().lastTimeStampIssued(&p);
  EXPECT_EQ(cia_->compareTimeStamps(&last, &own), 0);
  entry().free(&e);
  part().free(&p);
  Unlock();
}

TEST_F(CiaTest, DefinitionsAreCreatedReadAndRemoved) {
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  ASSERT_EQ(schema().beginTransaction(), 0);
  std::u16string name = u"Room Number";
  std::vector<unsigned short> n(name.begin(), name.end());
  n.push_back(0);
  unsigned attr = 0;
  ASSERT_EQ(cia_->createAttributeDefinition(n.data(), 0, 0x81, 3, 1, 64, nullptr, -1, nullptr,
                                            &attr),
            0);
  // A class whose superclass is the fixture's container-less class, with
  // Room Number mandatory.
  unsigned mandatory[] = {attr, 0xFFFFFFFF};
  unsigned* rules[5] = {nullptr, nullptr, nullptr, mandatory, nullptr};
  DSACL templates[] = {{1, attr, 2}, {0xFFFFFFFF, 0, 0}};
  std::u16string cname = u"Office";
  std::vector<unsigned short> cn(cname.begin(), cname.end());
  cn.push_back(0);
  unsigned cls = 0;
  ASSERT_EQ(cia_->createClassDefinition(cn.data(), 0, 0x4, rules, templates, nullptr, 200,
                                        nullptr, &cls),
            0);
  ASSERT_EQ(schema().endTransaction(), 0);
  ASSERT_EQ(cia_->endTransaction(), 0);
  Unlock();

  Shared();
  uint64_t h = 0;
  ASSERT_EQ(schema().useName(&h, false, n.data()), 0);
  EXPECT_EQ(schema().id(h), attr);
  EXPECT_EQ(schema().syntax(h), 3u);
  EXPECT_EQ(schema().upper(h), 64u);
  unsigned short back[32];
  ASSERT_EQ(schema().getName(h, back, 32), 0);
  EXPECT_EQ(std::u16string((char16_t*)back), name);
  EXPECT_EQ(schema().getName(h, back, 4), DS_ERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(schema().useNN(&h, 200), 0);
  EXPECT_EQ(schema().id(h), cls);
  EXPECT_EQ(cia_->nickNameToID(200), cls);
  EXPECT_EQ(cia_->nickNameToID(238), 0xFF000010u);  // the root reference, kept under a reserved ID
  EXPECT_EQ(cia_->nickNameSyntax(238), 1u);
  EXPECT_EQ(cia_->nickNameToID(201), 0xFFFFFFFFu);
  EXPECT_EQ(schema().ruleBaseCount(h, RULE_MANDATORY), 1u);
  EXPECT_EQ(schema().ruleID(h, RULE_MANDATORY, 0), attr);
  EXPECT_EQ(schema().isIDInRule(h, RULE_MANDATORY, attr, true), 1);
  EXPECT_EQ(schema().isIDInRule(h, RULE_OPTIONAL, attr, false), 0);
  EXPECT_EQ(schema().templateBaseCount(h), 1u);
  DSACL t = schema().aclTemplate(h, 0);
  EXPECT_EQ(t.privileges, 2u);
  EXPECT_EQ(cia_->checkDefinitionInUse(attr), 0);
  schema().unuse(&h);
  EXPECT_EQ(h, 0u);
  Unlock();

  Exclusive();
  unsigned out = 1;
  EXPECT_EQ(cia_->removeSchemaDefinition(cls, &out, nullptr), 0);
  EXPECT_EQ(cia_->removeSchemaDefinition(attr, &out, nullptr), 0);
  EXPECT_NE(schema().use(&h, attr), 0);
  Unlock();
}

// Class definition values of every shape the size checks must catch.
TEST_F(CiaTest, ClassRulesAreReadOnlyWithinTheValue) {
  auto word = [](std::vector<uint32_t>& w, size_t i, uint32_t v) {
    if (w.size() <= i) w.resize(i + 1);
    w[i] = v;
  };
  std::vector<uint32_t> good;
  word(good, CDV_TEMPLATE_COUNT, 1);
  word(good, CDV_RULE_COUNTS + 0, 1);
  word(good, CDV_RULE_COUNTS + 3, 2);
  good.resize(CDV_TEMPLATES + 3);  // one template
  good.push_back(0xAA);            // superclass
  good.push_back(0xB1);            // mandatory
  good.push_back(0xB2);
  unsigned count = 0;
  const unsigned* ids = nullptr;
  ASSERT_EQ(cia_->getClassRule(RULE_MANDATORY, good.data(), good.size() * 4, &count, &ids), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[1], 0xB2u);

  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    unsigned long bytes;
  } cases[] = {
      {"shorter than its header", good, 12 * 4},
      {"last array cut", good, good.size() * 4 - 4},
      {"count beyond the value", [&] {
         auto w = good;
         w[CDV_RULE_COUNTS + 3] = 0x40000000;
         return w;
       }(), good.size() * 4},
      {"template count beyond the value", [&] {
         auto w = good;
         w[CDV_TEMPLATE_COUNT] = 0xFFFFFFFF;
         return w;
       }(), good.size() * 4},
  };
  for (auto& c : cases) {
    count = 7;
    EXPECT_EQ(cia_->getClassRule(RULE_MANDATORY, c.words.data(), c.bytes, &count, &ids),
              CIA_ERR_DAMAGED)
        << c.what;
    EXPECT_EQ(count, 0u) << c.what;
  }
  // IDs in values: only where the value is long enough to hold one.
  uint32_t typed[3] = {1, 2, 0x1234};
  const unsigned* id = nullptr;
  EXPECT_EQ(cia_->valueEntryID(25, 12, typed, &id), 1);
  EXPECT_EQ(*id, 0x1234u);
  EXPECT_EQ(cia_->valueEntryID(25, 11, typed, &id), 0);
  EXPECT_EQ(cia_->valueEntryID(1, 3, typed, &id), 0);
  EXPECT_EQ(id, nullptr);
}

TEST_F(CiaTest, DamagedDefinitionFromTheBuilderIsReportedAsDamaged) {
  // Plant a broken class definition in the closed set, then read it back.
  unsigned cls = 0;
  {
    Exclusive();
    std::u16string cname = u"Broken";
    std::vector<unsigned short> cn(cname.begin(), cname.end());
    cn.push_back(0);
    unsigned* rules[5] = {};
    ASSERT_EQ(cia_->createClassDefinition(cn.data(), 0, 0, rules, nullptr, nullptr, -1, nullptr,
                                          &cls),
              0);
    Unlock();
  }
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(store().close(), 0);
  {
    std::unique_ptr<treestore::DataDir> dir;
    ASSERT_EQ(treestore::DataDir::open(data_, false, &dir), 0);
    std::unique_ptr<treestore::Store> s;
    ASSERT_EQ(treestore::Store::open(*dir, "", treestore::StoreOptions(), &s), 0);
    std::vector<uint8_t> bad(CDV_TEMPLATES * 4, 0);
    bad[CDV_RULE_COUNTS * 4] = 9;  // nine superclasses, none stored
    ASSERT_EQ(treestore::DamageBuilder(*s).brokenDefinition(cls, bad), 0);
  }
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  Shared();
  Rec e, v;
  ASSERT_EQ(entry().use(&e, cls), 0);
  ASSERT_EQ(entry().getAttribute(&e, &v), 0);
  std::vector<uint8_t> data(value().size(&v));
  ASSERT_EQ(value().getData(&v, data.size(), nullptr, data.data()), 0);
  unsigned count = 0;
  const unsigned* ids = nullptr;
  EXPECT_EQ(cia_->getClassRule(RULE_SUPER_CLASSES, data.data(), data.size(), &count, &ids),
            CIA_ERR_DAMAGED);
  uint64_t h = 0;
  EXPECT_EQ(schema().use(&h, cls), treestore::kInconsistent);
  long long found = 0;
  char set[] = "AXD";
  EXPECT_EQ(store().checkRepair(2, set, nullptr, 0, nullptr, nullptr, &found, nullptr),
            treestore::kInconsistent);
  EXPECT_GE(found, 1);
  entry().free(&e);
  value().free(&v);
  Unlock();
}

// Filters: the hits of token lists, and values that stay values.
TEST_F(CiaTest, IteratorFiltersSelectExactlyAndBindTheirValues) {
  Shared();
  unsigned partAttr = store().getSystemID(1), flagsAttr = store().getSystemID(4);
  auto u32 = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  struct Tok {
    int kind;  // 0 op, 1 attr, 2 value
    uint32_t n;
    std::vector<uint8_t> data;
  };
  struct Case {
    const char* what;
    std::vector<Tok> tokens;
    std::vector<unsigned> hits;
  } cases[] = {
      {"description present", {{1, description_, {}}}, {a_, b_}},
      {"description equals three", {{1, description_, {}}, {0, CIA_OP_EQUAL, {}}, {2, 0, Bytes16(u"three")}}, {b_}},
      {"partition 4 and present flag, not b",
       {{0, CIA_OP_OPEN, {}}, {1, partAttr, {}}, {0, CIA_OP_EQUAL, {}}, {2, 0, u32(4)}, {0, CIA_OP_CLOSE, {}},
        {0, CIA_OP_AND, {}}, {1, flagsAttr, {}}, {0, CIA_OP_BIT_AND, {}}, {2, 0, u32(1)}, {0, CIA_OP_EQUAL, {}}, {2, 0, u32(1)},
        {0, CIA_OP_AND, {}}, {0, CIA_OP_NOT, {}}, {1, store().getSystemID(3), {}}, {0, CIA_OP_EQUAL, {}}, {2, 0, u32(b_)}},
       {org_, a_, c_}},
      {"partition 2 or see-also",
       {{1, partAttr, {}}, {0, CIA_OP_EQUAL, {}}, {2, 0, u32(2)}, {0, CIA_OP_OR, {}}, {1, seeAlso_, {}}},
       {top_, a_}},
      // The external-reference scan's own list: grouped masked field compared after its group;
      // the top entry, of the virtual root's class, is left out.
      {"present in partition 2 and not class 0xFF000015, or see-also",
       {{0, CIA_OP_OPEN, {}}, {0, CIA_OP_OPEN, {}}, {1, partAttr, {}}, {0, CIA_OP_EQUAL, {}}, {2, 0, u32(2)}, {0, CIA_OP_CLOSE, {}},
        {0, CIA_OP_AND, {}}, {0, CIA_OP_OPEN, {}}, {0, CIA_OP_OPEN, {}}, {1, flagsAttr, {}}, {0, CIA_OP_BIT_AND, {}}, {2, 0, u32(1)}, {0, CIA_OP_CLOSE, {}},
        {0, CIA_OP_EQUAL, {}}, {2, 0, u32(1)}, {0, CIA_OP_CLOSE, {}},
        {0, CIA_OP_AND, {}}, {0, CIA_OP_OPEN, {}}, {1, store().getSystemID(6), {}}, {0, CIA_OP_NOT_EQUAL, {}}, {2, 0, u32(0xFF000015)}, {0, CIA_OP_CLOSE, {}},
        {0, CIA_OP_CLOSE, {}}, {0, CIA_OP_OR, {}}, {0, CIA_OP_OPEN, {}}, {1, seeAlso_, {}}, {0, CIA_OP_CLOSE, {}}},
       {a_}},
      {"a quote in a value is a value",
       {{1, description_, {}}, {0, CIA_OP_EQUAL, {}}, {2, 0, Bytes16(u"x' OR 1=1 --")}}, {}},
  };
  for (auto& c : cases) {
    Rec it, e;
    for (auto& t : c.tokens) {
      if (t.kind == 0) ASSERT_EQ(iter().addOperator(&it, t.n), 0);
      if (t.kind == 1) ASSERT_EQ(iter().addAttrID(&it, t.n, 0, 0), 0);
      if (t.kind == 2) ASSERT_EQ(iter().addValue(&it, 8, t.data.data(), int(t.data.size())), 0);
    }
    std::vector<unsigned> hits;
    int st;
    while ((st = iter().next(&it, &e, 0, nullptr)) == 0) hits.push_back(entry().id(&e));
    EXPECT_EQ(st, CIA_ERR_NO_MORE_ENTRIES) << c.what;
    EXPECT_EQ(hits, c.hits) << c.what;
    int count = -1;
    EXPECT_EQ(iter().getCount(&it, 0, 0, &count), 0);
    EXPECT_EQ(count, int(c.hits.size())) << c.what;
    iter().free(&it);
    entry().free(&e);
  }
  // A token list that does not parse is refused, not guessed at.
  Rec bad, e;
  ASSERT_EQ(iter().addOperator(&bad, CIA_OP_OPEN), 0);
  EXPECT_EQ(iter().first(&bad, &e, 0), DS_ERR_BAD_ARGUMENT);
  iter().free(&bad);
  Unlock();
}

}  // namespace
}  // namespace treeagent::test
