// The store's tree walk (store slot 42) with a caller that checks and
// repairs the way the local repair's tree check does: planted tree faults
// are found, repaired through the walk's answers and the callback's own
// writes, and gone on a second walk, with the agent open or closed.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/damage.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treeagent::test {
namespace {

using treestore::DamageBuilder;
using treestore::DataDir;
using treestore::EncodeString;
using treestore::EncodeU32;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::Fault;
using treestore::kEntryAlias;
using treestore::kEntryPresent;
using treestore::kMissingEntryId;
using treestore::kOk;
using treestore::Store;
using treestore::StoreOptions;
using treestore::ValueRecord;
using treestore::Values;

constexpr uint32_t kAll = CIA_TREE_ENTRIES | CIA_TREE_PARENTS | CIA_TREE_VALUES;

struct Call {
  unsigned code;
  uint32_t item;
  uint64_t answer;  // the number passed as answer, or what the caller answered
  bool operator==(const Call&) const = default;
};

// The caller's side: records every call; checks names, aliases, partitions
// and subordinate counts through the agent's tables, under the locks the
// repair takes, and answers orphans and ownerless values.
struct Checker {
  CIAStructure* cia;
  unsigned orphanAnswer = 1;  // 1 purge, 0 graft
  std::vector<Call> calls;
  std::map<uint32_t, uint32_t> presentChildren;  // counted by the entry check
  int fixes = 0;                                   // writes of the callback
  uint32_t topParent = 0;

  const CIAEntryTable& E() const { return *cia->store->entry; }

  std::u16string Rdn(CIAHandle* e) {
    unsigned short buf[CIA_RDN_UNITS];
    if (E().rdn(e, buf, CIA_RDN_UNITS) != 0) return u"";
    std::u16string s;
    for (size_t i = 0; buf[i]; ++i) s += char16_t(buf[i]);
    return s;
  }

  bool HasChild(CIAHandle* e) {
    Rec c;
    E().duplicate(&c, e);
    bool has = E().child(&c) == 0;
    E().free(&c);
    return has;
  }

  // The entry check of one entry: the action for the walk, fixes written here.
  unsigned Entry(uint32_t id) {
    Rec e;
    unsigned action = 0;
    cia->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0);
    cia->beginTransaction();
    if (E().use(&e, id) == 0) {
      uint32_t parent = E().parentID(&e);
      if (parent == 0xFFFFFFFFu) topParent = parent;
      uint32_t flags = E().flags(&e);
      if (parent != 0xFFFFFFFFu && (flags & kEntryPresent)) ++presentChildren[parent];
      if (Rdn(&e) == u"CN=") {
        action = 1;
        Rec p;
        if (E().use(&p, parent) == 0)
          E().setSubordinateCount(&p, E().subordinateCount(&p) - 1);
        E().free(&p);
        --presentChildren[parent];
      } else if ((flags & kEntryAlias) && HasChild(&e)) {
        action = 2;
      } else if (parent != 0xFFFFFFFFu) {
        // Partition membership: an entry of a partition without a record
        // joins its parent's partition.
        Rec part;
        if (cia->store->partition->use(&part, E().partitionID(&e)) != 0) {
          Rec p;
          if (E().use(&p, parent) == 0) {
            E().setPartitionID(&e, E().partitionID(&p));
            ++fixes;
          }
          E().free(&p);
        }
        cia->store->partition->free(&part);
      }
    }
    E().free(&e);
    cia->endTransaction();
    cia->endLock();
    return action;
  }

  void Parent(uint32_t id) {
    Rec e;
    cia->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0);
    cia->beginTransaction();
    if (E().use(&e, id) == 0 && E().partitionID(&e) > 3) {
      uint32_t n = presentChildren.count(id) ? presentChildren[id] : 0;
      if (E().subordinateCount(&e) != n) {
        E().setSubordinateCount(&e, n);
        ++fixes;
      }
    }
    E().free(&e);
    cia->endTransaction();
    cia->endLock();
  }

  static int Callback(SMStatusCallBackTypeTag code, void* ctx, void* item, void* answer) {
    auto* c = static_cast<Checker*>(ctx);
    uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(item));
    switch (code) {
      case 407:
        *static_cast<unsigned*>(answer) = c->Entry(id);
        c->calls.push_back({code, id, *static_cast<unsigned*>(answer)});
        return 0;
      case 408:
        c->Parent(id);
        break;
      case 411:
        *static_cast<unsigned*>(answer) = c->orphanAnswer;
        break;
      case 415:
      case 422: {
        auto* v = static_cast<CIATreeValueItem*>(item);
        if (code == 422) *static_cast<long long*>(answer) = 1;
        c->calls.push_back({code, v->entryID, uint64_t(reinterpret_cast<uintptr_t>(answer))});
        return 0;
      }
      default:
        break;
    }
    uint64_t a = (code == 402 || code == 414 || code == 424) ? reinterpret_cast<uintptr_t>(answer)
                                                             : 0;
    c->calls.push_back({code, id, a});
    return 0;
  }

  std::vector<Call> Of(unsigned code) const {
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.code == code) out.push_back(c);
    return out;
  }
};

class TreeCheckTest : public CiaTest {
 protected:
  // Writes a fault straight into the closed set; the agent opens again
  // unless the walk is to run with it closed.
  void Plant(const std::function<void(Store&)>& f, bool reopen) {
    ASSERT_EQ(DDSCloseLocalAgent(), 0);
    {
      std::unique_ptr<DataDir> dir;
      ASSERT_EQ(DataDir::open(data_, false, &dir), kOk);
      std::unique_ptr<Store> s;
      ASSERT_EQ(Store::open(*dir, "", StoreOptions(), &s), kOk);
      f(*s);
    }
    if (reopen) ASSERT_EQ(DDSOpenLocalAgent(), 0);
  }

  int Walk(Checker* c, unsigned mode = kAll, long long* found = nullptr) {
    c->calls.clear();
    c->presentChildren.clear();
    c->fixes = 0;
    c->cia = cia_;
    unsigned roots[] = {0xFFFFFFFFu};
    unsigned parts[] = {3, 0xFFFFFFFFu};
    return store().checkRepairTrees(roots, nullptr, parts, mode, Checker::Callback, c, found,
                                    nullptr);
  }

  bool Exists(uint32_t id) {
    Shared();
    Rec e;
    bool there = entry().use(&e, id) == 0;
    entry().free(&e);
    Unlock();
    return there;
  }
  uint32_t Parent(uint32_t id) {
    Shared();
    Rec e;
    uint32_t p = entry().use(&e, id) == 0 ? entry().parentID(&e) : 0;
    entry().free(&e);
    Unlock();
    return p;
  }
};

TEST_F(TreeCheckTest, PlantedFaultsAreFoundRepairedAndGoneOnASecondWalk) {
  struct Case {
    const char* name;
    std::function<void(Store&)> plant;
    unsigned orphanAnswer;
    unsigned foundCode;  // the call that shows the fault
    std::function<uint32_t()> item;
    std::function<bool()> repaired;
  } cases[] = {
      {"missing parent, purged",
       [this](Store& s) { ASSERT_EQ(DamageBuilder(s).danglingParent(c_), kOk); },
       1, 411, [this]() { return c_; },
       [this]() { return !Exists(c_); }},
      {"missing parent, grafted",
       [this](Store& s) { ASSERT_EQ(DamageBuilder(s).danglingParent(c_), kOk); },
       0, 1207, [this]() { return c_; },
       [this]() { return Parent(c_) == top_; }},
      {"orphaned subtree, purged with its subordinates",
       [this](Store& s) { ASSERT_EQ(DamageBuilder(s).danglingParent(org_), kOk); },
       1, 411, [this]() { return org_; },
       [this]() {
         return !Exists(org_) && !Exists(a_) && !Exists(b_) && !Exists(c_);
       }},
      {"parent cycle, broken by a graft",
       [this](Store& s) {
         ASSERT_EQ(DamageBuilder(s).danglingParent(org_, a_), kOk);
       },
       0, 1207, [this]() { return org_; },
       [this]() { return Parent(org_) == top_ && Parent(a_) == org_; }},
      {"parent cycle, purged with what hangs below it",
       [this](Store& s) {
         ASSERT_EQ(DamageBuilder(s).danglingParent(org_, a_), kOk);
       },
       1, 411, [this]() { return a_; },
       [this]() {
         return !Exists(org_) && !Exists(a_) && !Exists(b_) && !Exists(c_) && Exists(top_);
       }},
      {"entry that is its own parent, purged",
       [this](Store& s) { ASSERT_EQ(DamageBuilder(s).danglingParent(c_, c_), kOk); },
       1, 411, [this]() { return c_; },
       [this]() { return !Exists(c_) && Exists(b_); }},
      {"value without entry, purged",
       [this](Store& s) {
         int64_t v;
         ASSERT_EQ(DamageBuilder(s).orphanValue(kMissingEntryId, description_,
                                                EncodeString(u"lost"), &v),
                   kOk);
       },
       1, 422, []() { return kMissingEntryId; }, []() { return true; }},
      {"illegal name, removed",
       [this](Store& s) { ASSERT_EQ(DamageBuilder(s).plant(Fault::kEmptyName, c_), kOk); },
       1, 407, [this]() { return c_; },
       [this]() { return !Exists(c_); }},
      {"alias with a subordinate, orphaned and grafted",
       [this](Store& s) {
         Entries en(s);
         EntryRecord a, b;
         ASSERT_EQ(en.get(a_, &a), kOk);
         a.flags |= kEntryAlias;
         ASSERT_EQ(en.update(a), kOk);
         ASSERT_EQ(en.get(b_, &b), kOk);
         b.parent = a_;
         ASSERT_EQ(en.update(b), kOk);
       },
       0, 1207, [this]() { return b_; },
       [this]() { return Parent(b_) == top_; }},
      {"entry of a partition without a record, joins its parent's",
       [this](Store& s) { ASSERT_EQ(DamageBuilder(s).unknownPartition(b_, 9), kOk); },
       1, 414, [this]() { return b_; }, []() { return true; }},
      {"wrong subordinate count, recounted",
       [this](Store& s) {
         ASSERT_EQ(DamageBuilder(s).wrongSubordinateCount(org_, 7), kOk);
       },
       1, 408, [this]() { return org_; }, []() { return true; }},
  };
  for (bool agentOpen : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (agentOpen ? ", agent open" : ", agent closed"));
      TearDown();
      SetUp();
      Plant([&](Store& s) { k.plant(s); }, agentOpen);
      Checker c;
      c.orphanAnswer = k.orphanAnswer;
      long long found = -1;
      ASSERT_EQ(Walk(&c, kAll, &found), 0);
      bool seen = false;
      for (const Call& call : c.Of(k.foundCode)) seen = seen || call.item == k.item();
      EXPECT_TRUE(seen);
      bool wroteFix = c.fixes > 0;
      EXPECT_EQ(store().state(), agentOpen ? 1 : 0);  // a closed agent's set is closed again

      // Gone on a second walk: no problem of the walk, no action, no fix.
      ASSERT_EQ(Walk(&c, kAll, &found), 0);
      EXPECT_EQ(found, 0);
      EXPECT_TRUE(c.Of(411).empty());
      EXPECT_TRUE(c.Of(414).empty());
      EXPECT_TRUE(c.Of(422).empty());
      EXPECT_TRUE(c.Of(1207).empty());
      for (const Call& call : c.Of(407)) EXPECT_EQ(call.answer, 0u) << call.item;
      EXPECT_EQ(c.fixes, 0);
      if (k.foundCode == 408 || k.foundCode == 414) EXPECT_TRUE(wroteFix);
      if (agentOpen) EXPECT_TRUE(k.repaired());
    }
  }
}

TEST_F(TreeCheckTest, CleanStoreWalksEveryPhaseInOrder) {
  Checker c;
  long long found = -1;
  ASSERT_EQ(Walk(&c, kAll, &found), 0);
  EXPECT_EQ(found, 0);
  std::vector<unsigned> phases;
  for (const Call& call : c.calls)
    if (call.code != 401 && call.code != 407 && call.code != 408 && call.code != 417 &&
        call.code != 423)
      phases.push_back(call.code);
  EXPECT_EQ(phases, (std::vector<unsigned>{400, 402, 403, 405, 406, 409, 410, 420, 416, 421,
                                          419, 418, 424}));
  // Every entry once in each pass, parents before their children.
  std::vector<uint32_t> checked, parented;
  for (const Call& call : c.Of(407)) checked.push_back(call.item);
  for (const Call& call : c.Of(408)) parented.push_back(call.item);
  EXPECT_EQ(checked, parented);
  auto at = [&](uint32_t id) { return std::find(checked.begin(), checked.end(), id) - checked.begin(); };
  EXPECT_LT(at(top_), at(org_));
  EXPECT_LT(at(org_), at(a_));
  EXPECT_EQ(c.Of(402).at(0).answer, uint64_t(checked.size()));
  EXPECT_EQ(c.topParent, 0xFFFFFFFFu);  // a top entry's parent reads as none

  // Passes on their own.
  ASSERT_EQ(Walk(&c, CIA_TREE_PARENTS), 0);
  EXPECT_TRUE(c.Of(407).empty());
  EXPECT_FALSE(c.Of(408).empty());
  EXPECT_EQ(Walk(&c, 0), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Walk(&c, 8), DS_ERR_BAD_ARGUMENT);
}

// Orphans whose parent is missing are dealt with first, then those in a
// cycle of parents or below one, each asked about once, parents before
// children, whatever the answer.
TEST_F(TreeCheckTest, OrphansAreAskedAboutOnceInOrderAndPurged) {
  Plant(
      [&](Store& s) {
        ASSERT_EQ(DamageBuilder(s).danglingParent(c_), kOk);
        ASSERT_EQ(DamageBuilder(s).danglingParent(org_, a_), kOk);
      },
      true);
  auto topCount = [&] {
    Shared();
    Rec t;
    EXPECT_EQ(entry().use(&t, top_), 0);
    uint32_t count = entry().subordinateCount(&t);
    entry().free(&t);
    Unlock();
    return count;
  };
  const uint32_t before = topCount();
  Checker c;
  long long found = 0;
  ASSERT_EQ(Walk(&c, CIA_TREE_ENTRIES, &found), 0);
  EXPECT_EQ(c.Of(414), (std::vector<Call>{{414, c_, CIA_TREE_PARENT_MISSING},
                                          {414, org_, CIA_TREE_PARENT_CYCLE}}));
  std::vector<uint32_t> asked;
  for (const Call& call : c.Of(411)) asked.push_back(call.item);
  EXPECT_EQ(asked, (std::vector<uint32_t>{c_, org_, a_, b_}));
  EXPECT_EQ(found, 4);
  for (uint32_t id : {org_, a_, b_, c_}) EXPECT_FALSE(Exists(id)) << id;
  // Opening the cycle below the top entry leaves its count as it was.
  EXPECT_EQ(topCount(), before);
}

// An ID list without its end is refused, not read past the caller's array:
// a list names no more IDs than the set holds of their kind.
TEST_F(TreeCheckTest, UnendedIdListIsRefused) {
  std::vector<unsigned> unended(4096, 3);  // no 0xFFFFFFFF anywhere
  unsigned ended[] = {3, 0xFFFFFFFFu};
  struct Case {
    unsigned* roots;
    unsigned* partitions;
  } cases[] = {{unended.data(), ended}, {ended, unended.data()}};
  for (const Case& k : cases) {
    Checker c;
    c.cia = cia_;
    EXPECT_EQ(store().checkRepairTrees(k.roots, nullptr, k.partitions, kAll, Checker::Callback, &c,
                                       nullptr, nullptr),
              DS_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(c.Of(407).empty());
  }
}

TEST_F(TreeCheckTest, LinkProblemsOfValuesAreReportedWithTheValue) {
  Plant(
      [&](Store& s) {
        // A value of an ID that is no attribute definition (an entry's).
        ValueRecord v;
        v.entry = b_;
        v.attr = a_;
        v.data = EncodeU32(1);
        ASSERT_EQ(Values(s).insert(&v), kOk);
      },
      true);
  Checker c;
  long long found = 0;
  ASSERT_EQ(Walk(&c, CIA_TREE_VALUES, &found), 0);
  auto links = c.Of(415);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].item, b_);
  EXPECT_EQ(links[0].answer, uint64_t(CIA_TREE_ATTRIBUTE_UNDEFINED));
  EXPECT_EQ(found, 1);
}

TEST_F(TreeCheckTest, CallerStopsTheWalkWithItsStatus) {
  struct Stop {
    static int At407(SMStatusCallBackTypeTag code, void*, void*, void*) {
      return code == 407 ? -750 : 0;
    }
  };
  EXPECT_EQ(store().checkRepairTrees(nullptr, nullptr, nullptr, kAll, Stop::At407, nullptr,
                                     nullptr, nullptr),
            -750);
  // Nothing is held after the stop: a write lock is free at once.
  Exclusive();
  Unlock();
}

}  // namespace
}  // namespace treeagent::test
