// What the tree operation tests read of a server's store: a partition's ring
// by server name, whether "Top" admits the rights, the store's record checks, and what the reference check
// of the local repair would find.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "treestore/check.h"
#include "treestore/compare.h"
#include "treestore/entry_rules.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/references.h"
#include "treestore/repair.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/values.h"

namespace storeviews {

// The ring of the partition rooted at `name` in the store, by server name.
inline std::map<std::u16string, treestore::ReplicaRecord> Ring(treestore::Store& s,
                                                               const std::u16string& name) {
  using namespace treestore;
  std::map<std::u16string, ReplicaRecord> out;
  uint32_t root = 0;
  EXPECT_EQ(Entries(s).resolve(name, &root), kOk);
  PartitionRecord p;
  EXPECT_EQ(Partitions(s).byRoot(root, &p), kOk);
  std::vector<ReplicaRecord> ring;
  EXPECT_EQ(Partitions(s).replicas(p.id, &ring), kOk);
  for (const ReplicaRecord& r : ring) {
    std::u16string server;
    EXPECT_EQ(Entries(s).distinguishedName(r.server, &server), kOk);
    out[server] = r;
  }
  return out;
}

// Every object may hold its rights: the store's class "Top" admits "ACL"
// and "Inherited ACL".
inline void ExpectTopAdmitsRights(treestore::Store& s) {
  using namespace treestore;
  ClassDef top;
  uint32_t topId = 0;
  ASSERT_EQ(Schema(s).findByName(true, u"Top", &topId), kOk);
  ASSERT_EQ(Schema(s).readClass(topId, &top), kOk);
  const std::vector<uint32_t>& optional = top.rules[kRuleOptional];
  for (const char16_t* name : {u"ACL", u"Inherited ACL"}) {
    uint32_t attr = 0;
    ASSERT_EQ(Schema(s).findByName(false, name, &attr), kOk);
    EXPECT_NE(std::find(optional.begin(), optional.end(), attr), optional.end());
  }
}

// The store passes its record checks, with no problem found.
inline void ExpectSound(treestore::Store& s) {
  using namespace treestore;
  int found = 0;
  std::string problems;
  EXPECT_EQ(CheckStore(s, [&](const Problem& p) {
    problems += p.text + "\n";
    return 0;
  }, &found, CheckPasses::kRecords), kOk) << problems;
  EXPECT_EQ(found, 0) << problems;
}

// The two stores hold the same copy of the partition rooted at `name`.
// With `rootMayRise`, b's root may be newer than a's and only that: a
// value written and undone since (a ring value an abort took out again)
// raised the root's stamp, as every write of a value does.
inline void ExpectSameCopies(treestore::Store& a, treestore::Store& b, const std::u16string& name,
                             bool rootMayRise = false) {
  using namespace treestore;
  uint32_t roots[2] = {0, 0};
  PartitionRecord p[2];
  EntryRecord e[2];
  Store* stores[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Entries(*stores[i]).resolve(name, &roots[i]), kOk);
    ASSERT_EQ(Partitions(*stores[i]).byRoot(roots[i], &p[i]), kOk);
    ASSERT_EQ(Entries(*stores[i]).get(roots[i], &e[i]), kOk);
  }
  std::string expected;
  if (rootMayRise && !(e[0].mts == e[1].mts)) {
    EXPECT_GT(e[1].mts.order(), e[0].mts.order());
    auto stamp = [](const TimeStamp& t) {
      return std::to_string(t.seconds) + "." + std::to_string(t.replica) + "." +
             std::to_string(t.event);
    };
    std::string dn;
    EXPECT_EQ(Utf16ToUtf8(name, &dn), kOk);
    expected = dn + ": modification " + stamp(e[0].mts) + " / " + stamp(e[1].mts) + "\n";
  }
  std::string differences;
  EXPECT_EQ(ComparePartitionCopies(a, p[0].id, b, p[1].id, &differences), kOk);
  EXPECT_EQ(differences, expected);
}

}  // namespace storeviews

namespace storeviews {

// What the local repair's reference check would find in the store at an
// agent interface version (one line per disagreement): for every entry N
// outside the system and schema partitions, N's values (present ones but
// "Reference", every "Obituary" and "Back Link") name X, so X's back
// references (the store's above version 104, else X's present "Reference"
// values) must hold N; and each entry B that N's back references name must
// exist outside the bindery partition, be present or hold an obituary, and
// refer to N.
inline std::vector<std::string> ReferenceFindings(treestore::Store& s, uint32_t version) {
  using namespace treestore;
  std::vector<std::string> out;
  uint32_t root = 0, reference = 0, obituary = 0;
  HeldTreeRoot(s, &root);
  Schema schema(s);
  EXPECT_EQ(schema.findByNickname(kNicknameReference, &reference), kOk);
  EXPECT_EQ(schema.findByNickname(kNicknameObituary, &obituary), kOk);
  Entries entries(s);
  Values values(s);
  auto all = [&](uint32_t id) {
    std::vector<ValueRecord> vs;
    ValueRecord v;
    int st = values.first(id, &v);
    while (st == kOk) {
      vs.push_back(v);
      ValueRecord n;
      st = values.next(v, &n);
      if (st == kNoSuchValue) st = values.nextAttribute(v, &n);
      v = std::move(n);
    }
    return vs;
  };
  // Every ID the examined values of an entry hold.
  auto refersTo = [&](uint32_t id) {
    std::set<uint32_t> ids;
    for (const ValueRecord& v : all(id)) {
      uint32_t syntax;
      int32_t nickname;
      if (schema.attributeSyntax(v.attr, &syntax, &nickname) != kOk) continue;
      if (!IndexesReferences(nickname, v.flags)) continue;
      std::vector<uint32_t> found;
      EXPECT_EQ(ValueIds(syntax, nickname, v.data.data(), v.data.size(), &found), kOk);
      ids.insert(found.begin(), found.end());
    }
    return ids;
  };
  auto backOf = [&](uint32_t id) {
    std::set<uint32_t> ids;
    if (version > 104) {
      std::vector<ReferenceRecord> refs;
      EXPECT_EQ(entries.referencesTo(id, &refs), kOk);
      for (const ReferenceRecord& r : refs) ids.insert(r.source);
    } else {
      for (const ValueRecord& v : all(id))
        if (v.attr == reference && (v.flags & kValuePresent) && v.data.size() >= 4)
          ids.insert(uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 |
                     uint32_t(v.data[2]) << 16 | uint32_t(v.data[3]) << 24);
    }
    return ids;
  };
  auto alive = [&](uint32_t id) {
    EntryRecord e;
    if (entries.get(id, &e) != kOk || e.partition == kPartitionBindery) return false;
    if (e.flags & kEntryPresent) return true;
    ValueRecord v;
    return values.firstOf(id, obituary, &v) == kOk;
  };
  auto text = [](const char* what, uint32_t a, uint32_t b) {
    return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b);
  };
  std::vector<uint32_t> walked;
  {
    EntryRecord e;
    EntryCursor c(s, EntryCursor::Order::kStorage);
    for (int st = c.first(&e); st == kOk; st = c.next(&e))
      if (e.partition != kPartitionSystem && e.partition != kPartitionSchema)
        walked.push_back(e.id);
  }
  for (uint32_t n : walked) {
    for (uint32_t x : refersTo(n)) {
      if (x == n || x == root || x >= kReservedIdBase || x == treestore::kSupervisorId) continue;
      if (!alive(x)) out.push_back(text("refers to an entry gone", n, x));
      else if (!backOf(x).count(n)) out.push_back(text("reference not kept", n, x));
    }
    std::set<uint32_t> back = backOf(n);
    if (n == root && version <= 104 && !back.empty())
      out.push_back(text("references kept on the root", n, 0));
    for (uint32_t b : back) {
      if (!alive(b)) out.push_back(text("kept reference of an entry gone", n, b));
      else if (n == root) continue;  // the root's are not compared
      else if (!refersTo(b).count(n)) out.push_back(text("kept reference not made", n, b));
      else if (b == n && version <= 104) out.push_back(text("kept reference to itself", n, b));
    }
  }
  return out;
}

// What the store's checks find, one line each: its own checks and the local
// repair's record and structure checks (kinds 1 and 2).
inline std::vector<std::string> CheckFindings(treestore::Store& s) {
  using namespace treestore;
  std::vector<std::string> out;
  int found = -1;
  EXPECT_EQ(CheckStore(s, [&](const Problem& p) {
    out.push_back(std::to_string(int(p.kind)) + " " + p.text);
    return 0;
  }, &found), kOk);
  if (found != 0 && out.empty()) out.push_back(std::to_string(found) + " problems untold");
  for (int kind : {1, 2}) {
    RepairCounts counts;
    const size_t before = out.size();
    EXPECT_EQ(CheckSetPass(s, kind, false, [&](const RepairEvent& e) {
      if (e.problem) out.push_back("kind " + std::to_string(kind) + ": " + e.problem->text);
      return 0;
    }, &counts), kOk) << kind;
    if (counts.problems != 0 && out.size() == before)
      out.push_back("kind " + std::to_string(kind) + ": " + std::to_string(counts.problems) +
                    " problems untold");
  }
  return out;
}

// What breaks the entry rules in the store, a line each.
inline std::string RuleBreaks(treestore::Store& s) {
  std::vector<std::string> breaks;
  EXPECT_EQ(treestore::FindRuleBreaks(s, &breaks), treestore::kOk);
  std::string lines;
  for (const std::string& b : breaks) lines += b + "\n";
  return lines;
}

}  // namespace storeviews
