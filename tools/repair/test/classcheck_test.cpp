// The class half of the local schema check on the fixture's store: faults
// planted through the agent's own calls, found and repaired with their
// messages and counts, and gone on a second run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "classcheck.h"
#include "fixture.h"
#include "localrepair.h"
#include "nicknames.h"
#include "realid.h"
#include "schemachanges.h"
#include "schemacheck.h"
#include "schemaengine/engine.h"
#include "tree/agent.h"
#include "tree/dsutil.h"
#include "tree/paramstore.h"
#include "tree/unitext.h"
#include "treestore/status.h"
#include "tulvanemsg/tulvanemsg.h"

namespace mendtest {
namespace {

using mendkit::advancedMode;
using mendkit::CheckClassDef;
using mendkit::ClassValueSize;
using mendkit::CreateRealIDTable;
using mendkit::GetClassNicknames;
using mendkit::IsRootReplica;
using mendkit::kAdvancedModeNoContainment;
using mendkit::kAdvModACLs;
using mendkit::kAdvModFlags;
using mendkit::kClassAuxiliary;
using mendkit::kClassContainer;
using mendkit::kClassValueFlags;
using mendkit::kClassValueHeader;
using mendkit::kDefinitionValueAttribute;
using mendkit::kNicknames;
using mendkit::kReservedClassA;
using mendkit::kReservedClassB;
using mendkit::MarkRealIDTableBuilt;
using mendkit::OtherSchemaChanges;
using mendkit::mnlAcquireCIALock;
using mendkit::mnlReleaseCIALock;
using mendkit::mnlSetAbortOperation;
using mendkit::PeekRealID;
using mendkit::ReadClassValue;
using mendkit::RebuildOpSchema;
using mendkit::ResetTotalErrors;
using mendkit::StartLocalRun;
using mendkit::TotalErrors;
using mendkit::xcheckQuit;

constexpr unsigned kTop = 143;
constexpr uint32_t kEnd = 0xFFFFFFFFu;

// The user classes a test made: the store is the program's, so they go again
// when the test ends.
std::vector<uint32_t> madeClasses;

std::vector<uint16_t> U(const std::u16string& text) {
  std::vector<uint16_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

class ClassCheck : public WorkerBlockTest {
 public:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
    ASSERT_NO_FATAL_FAILURE(StartRun());
    // The operational rebuild compares with the built-in records as the
    // check's own print-manager change leaves them.
    UpdatePrintManagerClass();
    RebuildOpSchema = 0;
    advancedMode = 0;
    ResetTotalErrors();
    ASSERT_EQ(SetLock(), 0);
    root_ = IsRootReplica();
    ClrLock();
  }
  void TearDown() override {
    advancedMode = 0;
    RebuildOpSchema = 0;
    mnlSetAbortOperation(0);
    for (auto id = madeClasses.rbegin(); id != madeClasses.rend(); ++id) {
      if (Exists(*id)) Purge(*id);
    }
    madeClasses.clear();
    RestoreBuiltInPrintManagerClass();
    CloseBlock();
    mnlReleaseCIALock();
    ToolTest::TearDown();
  }

  // Both passes, as the schema check runs them; the client's lines.
  std::vector<std::string> Run() {
    ResetTotalErrors();
    mail().Take(kClient);
    GetClassNicknames();
    if (!xcheckQuit()) CheckClassDef();
    return mail().Take(kClient);
  }
  static int Count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  // A write under the exclusive lock in a schema transaction.
  static void Write(const std::function<int()>& write) {
    ASSERT_EQ(SetLockExclusive(), 0);
    ASSERT_EQ(SchemaH::beginTransaction(), 0);
    const int st = write();
    if (st != 0) {
      SchemaH::abortTransaction();
      AbortTransaction();
    } else {
      EXPECT_EQ(SchemaH::endTransaction(), 0);
    }
    ClrLock();
    ASSERT_EQ(st, 0);
  }
  // A user class (no nickname) with these rules.
  static uint32_t UserClass(const std::u16string& name, uint32_t flags,
                            std::vector<std::vector<uint32_t>> rules) {
    rules.resize(CIA_RULE_COUNT);
    unsigned int* lists[CIA_RULE_COUNT];
    for (unsigned r = 0; r < CIA_RULE_COUNT; ++r) {
      rules[r].push_back(kEnd);
      lists[r] = rules[r].data();
    }
    std::vector<uint16_t> n = U(name);
    uint32_t id = 0;
    Write([&] {
      return CreateClassDefinition(n.data(), 0, flags, lists, nullptr, nullptr, -1, nullptr, &id);
    });
    madeClasses.push_back(id);
    return id;
  }
  static std::vector<uint32_t> Value(uint32_t id, unsigned long* size = nullptr,
                                     uint32_t* valueFlags = nullptr) {
    std::vector<uint32_t> words;
    EXPECT_EQ(SetLock(), 0);
    NBEntryH entry;
    NBValueH value;
    unsigned long n = 0;
    if (entry.use(id) == 0 && ReadClassValue(entry, value, words, &n) == 0 && valueFlags != nullptr)
      *valueFlags = value.flags();
    ClrLock();
    if (size != nullptr) *size = n;
    return words;
  }
  static std::vector<uint32_t> Rule(uint32_t id, unsigned rule) {
    unsigned long size = 0;
    std::vector<uint32_t> words = Value(id, &size);
    const uint32_t* ids = nullptr;
    uint32_t n = 0;
    if (words.empty() || ClassDefRule(words.data(), size, rule, &ids, &n) != 0) return {};
    return std::vector<uint32_t>(ids, ids + n);
  }
  static void SetValue(uint32_t id, const std::vector<uint32_t>& words, unsigned long bytes) {
    Write([&] {
      NBEntryH entry;
      NBValueH value;
      int st = entry.use(id);
      if (st == 0) st = entry.getAttribute(&value, kDefinitionValueAttribute);
      return st != 0 ? st : value.setData(bytes, words.data());
    });
  }
  // Rewrites one rule of a stored value.
  static void SetRule(uint32_t id, unsigned rule, const std::vector<uint32_t>& ids) {
    unsigned long size = 0;
    std::vector<uint32_t> words = Value(id, &size);
    const uint32_t* old = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ClassDefRule(words.data(), size, rule, &old, &n), 0);
    const size_t at = static_cast<size_t>(old - words.data());
    std::vector<uint32_t> next(words.begin(), words.begin() + static_cast<long>(at));
    next.insert(next.end(), ids.begin(), ids.end());
    next.insert(next.end(), words.begin() + static_cast<long>(at + n),
                words.begin() + static_cast<long>(size / 4));
    next[CDV_RULE_COUNTS + rule] = static_cast<uint32_t>(ids.size());
    SetValue(id, next, next.size() * 4);
  }
  // Purges a class definition entry and its value.
  static void Purge(uint32_t id) {
    Write([&] {
      NBEntryH e;
      NBValueH v;
      int st = e.use(id);
      while (st == 0 && e.getAttribute(&v) == 0) st = v.purge();
      return st != 0 ? st : e.purge();
    });
  }
  static bool Exists(uint32_t id) {
    EXPECT_EQ(SetLock(), 0);
    NBEntryH entry;
    const bool found = entry.use(id) == 0;
    ClrLock();
    return found;
  }
  static std::u16string Name(uint32_t id) {
    EXPECT_EQ(SetLock(), 0);
    NBEntryH entry;
    uint16_t rdn[kRDNUnits] = {0};
    if (entry.use(id) == 0) entry.rdn(rdn, kRDNUnits);
    ClrLock();
    return std::u16string(reinterpret_cast<const char16_t*>(rdn));
  }
  // The agent opened again with its test setting `name` set to `value`
  // (null: unset), read at the open.
  static void ReopenAgentWith(const char* name, const char* value) {
    ASSERT_EQ(TreeParamSet(name, value), 0);
    ASSERT_EQ(DDSCloseLocalAgent(), 0);
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
  }
  static bool Holds(const std::vector<uint32_t>& list, uint32_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  }

  int root_ = 0;
};

TEST_F(ClassCheck, CleanStoreReportsNothing) {
  ASSERT_EQ(root_, 1);
  struct Case {
    int32_t mode;
    uint8_t rebuild;
  } cases[] = {{0, 0}, {kAdvancedModeNoContainment, 0}, {0, 1}};
  for (const Case& c : cases) {
    advancedMode = c.mode;
    RebuildOpSchema = c.rebuild;
    std::vector<std::string> lines = Run();
    EXPECT_EQ(TotalErrors(), 0) << c.mode << "/" << int(c.rebuild) << "\n" << Joined(lines);
    EXPECT_EQ(xcheckQuit(), 0);
    EXPECT_EQ(Count(lines, "ERROR"), 0) << Joined(lines);
  }
}

// The operational rebuild measures a built-in class by its record as the
// same schema check's print-manager change leaves it. A class at the
// record's own level gains the member where the change puts it, the change
// takes it out of the mandatory rule, and neither gives it back on the next
// check.
TEST_F(ClassCheck, RebuildAndPrintManagerChangeAgree) {
  ASSERT_EQ(root_, 1);
  const uint32_t manager = PeekRealID(kPrintManager);
  const uint32_t volume = PeekRealID(kVolumeName);
  auto holds = [&](unsigned rule) {
    const std::vector<uint32_t> ids = Rule(manager, rule);
    return std::count(ids.begin(), ids.end(), volume);
  };
  RestoreBuiltInPrintManagerClass();
  RebuildOpSchema = 1;
  std::vector<std::string> lines = Run();
  EXPECT_EQ(Count(lines, "adding to Optional rule list"), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "Mandatory rule list"), 0) << Joined(lines);
  EXPECT_EQ(holds(RULE_OPTIONAL), 1);
  OtherSchemaChanges();
  EXPECT_EQ(holds(RULE_MANDATORY), 0);
  EXPECT_EQ(holds(RULE_OPTIONAL), 1);
  const std::vector<uint32_t> before = Value(manager);
  for (int run = 0; run < 2; ++run) {
    lines = Run();
    EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
    EXPECT_EQ(Value(manager), before);
  }
}

// Each fault planted alone on the fixture's store, found with its message
// and an error count, repaired, and not found again.
struct Fault {
  const char* name;
  uint32_t (*plant)();   // the class concerned
  const char* message;   // a text of the first run ("" for none)
  void (*repaired)(uint32_t id);
  bool counted = true;   // the first run counts an error
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class PlantedFault : public ClassCheck, public ::testing::WithParamInterface<Fault> {};

TEST_P(PlantedFault, FoundRepairedAndGoneOnASecondRun) {
  const Fault& f = GetParam();
  const uint32_t id = f.plant();
  std::vector<std::string> lines = Run();
  if (f.counted) EXPECT_GT(TotalErrors(), 0) << Joined(lines);
  if (!f.counted) EXPECT_EQ(Count(lines, "ERROR"), 0) << Joined(lines);
  if (*f.message != 0) EXPECT_GE(Count(lines, f.message), 1) << Joined(lines);
  f.repaired(id);
  lines = Run();
  EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
  EXPECT_EQ(xcheckQuit(), 0);
}

uint32_t SetTopValue(void (*change)(std::vector<uint32_t>&, unsigned long&)) {
  const uint32_t id = PeekRealID(kTop);
  unsigned long size = 0;
  std::vector<uint32_t> words = ClassCheck::Value(id, &size);
  change(words, size);
  ClassCheck::SetValue(id, words, size);
  return id;
}

// Purges a definition's value; `then`, when given, changes the entry after.
// The definition's ID, for a fault's planting.
uint32_t DropValue(uint32_t id, int (*then)(NBEntryH&) = nullptr) {
  ClassCheck::Write([&] {
    NBEntryH e;
    NBValueH v;
    int st = e.use(id);
    if (st == 0) st = e.getAttribute(&v, kDefinitionValueAttribute);
    if (st == 0) st = v.purge();
    if (st == 0 && then != nullptr) st = then(e);
    return st;
  });
  return id;
}

const Fault kFaults[] = {
    {"BuiltInRenamed",
     [] {
       const uint32_t id = PeekRealID(kTop);
       std::vector<uint16_t> n = U(u"Bottom");
       ClassCheck::Write([&] {
         NBEntryH e;
         int st = e.use(id);
         return st != 0 ? st : e.setRDN(n.data(), DotDelims);
       });
       return id;
     },
     "'name' field was changed from \"Bottom\" to \"Top\"",
     [](uint32_t id) { EXPECT_EQ(ClassCheck::Name(id), u"Top"); }},
    {"ValueFlagsBeyondPresent",
     [] {
       const uint32_t id = PeekRealID(kTop);
       ClassCheck::Write([&] {
         NBEntryH e;
         NBValueH v;
         int st = e.use(id);
         if (st == 0) st = e.getAttribute(&v, kDefinitionValueAttribute);
         return st != 0 ? st : v.flags(0x2008);  // 0x10 is not a value flag here
       });
       return id;
     },
     "",
     [](uint32_t id) {
       uint32_t flags = 0;
       ClassCheck::Value(id, nullptr, &flags);
       EXPECT_EQ(flags, kClassValueFlags);
     }},
    {"RuleNamesMissingEntryAndAttribute",
     [] {
       const uint32_t top = PeekRealID(kTop);
       return ClassCheck::UserClass(u"Gadget", 0, {{top, 0x7FFFFF01u, PeekRealID(147)}, {top}});
     },
     "from Super Class rule list",
     [](uint32_t id) {
       EXPECT_EQ(ClassCheck::Rule(id, RULE_SUPER_CLASSES), std::vector<uint32_t>{PeekRealID(kTop)});
     }},
    {"DuplicateRuleIDsAndReservedClasses",
     [] {
       const uint32_t top = PeekRealID(kTop);
       return ClassCheck::UserClass(u"Holder", 0,
                                    {{top, top}, {kReservedClassA, top, kReservedClassA}});
     },
     "",
     [](uint32_t id) {
       EXPECT_EQ(ClassCheck::Rule(id, RULE_SUPER_CLASSES), std::vector<uint32_t>{PeekRealID(kTop)});
       EXPECT_EQ(ClassCheck::Rule(id, RULE_CONTAINMENT),
                 (std::vector<uint32_t>{kReservedClassA, PeekRealID(kTop)}));
     },
     false},
    {"AuxiliaryDerivingFromTop",
     [] { return ClassCheck::UserClass(u"Extra", kClassAuxiliary, {{PeekRealID(kTop)}}); },
     "from Super Class rule list",
     [](uint32_t id) { EXPECT_TRUE(ClassCheck::Rule(id, RULE_SUPER_CLASSES).empty()); }},
    {"UserClassWithoutValue",
     [] { return DropValue(ClassCheck::UserClass(u"Hollow", 0, {})); },
     "",
     [](uint32_t id) { EXPECT_FALSE(ClassCheck::Exists(id)); }},
    {"NonPresentWithoutValue",
     [] {
       return DropValue(ClassCheck::UserClass(u"Ghost", 0, {}),
                        [](NBEntryH& e) { return e.flags(e.flags() & ~kEntryPresent); });
     },
     "Non-present schema definition: Ghost",
     [](uint32_t id) { EXPECT_FALSE(ClassCheck::Exists(id)); },
     false},
    {"BuiltInWithoutValue",
     [] { return DropValue(PeekRealID(kTop)); },
     "",
     [](uint32_t id) {
       unsigned long size = 0;
       uint32_t flags = 0;
       std::vector<uint32_t> words = ClassCheck::Value(id, &size, &flags);
       EXPECT_GE(size, kClassValueHeader);
       EXPECT_EQ(ClassValueSize(words.data(), size), size);
       EXPECT_EQ(flags, kClassValueFlags);
     }},
    {"PrintManagerClassWithoutValue",
     [] { return DropValue(PeekRealID(kPrintManager)); },
     "",
     [](uint32_t id) {
       // Made at the level the schema check's own change leaves the class.
       const uint32_t volume = PeekRealID(kVolumeName);
       const std::vector<uint32_t> mandatory = ClassCheck::Rule(id, RULE_MANDATORY);
       const std::vector<uint32_t> optional = ClassCheck::Rule(id, RULE_OPTIONAL);
       EXPECT_EQ(std::count(mandatory.begin(), mandatory.end(), volume), 0);
       EXPECT_EQ(std::count(optional.begin(), optional.end(), volume), 1);
     }},
    {"BuiltInCountsOverrunTheValue",
     [] {
       return SetTopValue([](std::vector<uint32_t>& w, unsigned long&) {
         w[CDV_RULE_COUNTS + 3] += 1000;  // the mandatory rule
       });
     },
     "value record 'length' field was changed",
     [](uint32_t id) {
       unsigned long size = 0;
       std::vector<uint32_t> words = ClassCheck::Value(id, &size);
       EXPECT_EQ(ClassValueSize(words.data(), size), size);
     }},
};

INSTANTIATE_TEST_SUITE_P(ClassCheck, PlantedFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });


// The two built-in classes with the highest nicknames.
// The built-in class records with a nickname, in the agent's order.
std::vector<const CLASSDEF*> BuiltIns() {
  std::vector<const CLASSDEF*> all;
  const CLASSDEF* def = nullptr;
  int previous = -1;
  while (GetNextStaticClassDef(0, previous, &def) == 0 && def != nullptr) {
    previous = static_cast<int>(def->nickname);
    if (def->nickname < kNicknames) all.push_back(def);
  }
  return all;
}

std::vector<const CLASSDEF*> LastBuiltIns() {
  const std::vector<const CLASSDEF*> all = BuiltIns();
  return std::vector<const CLASSDEF*>(all.end() - 2, all.end());
}

TEST_F(ClassCheck, MissingBuiltInsAllCreatedInOneRunWithTheirSlots) {
  const std::vector<const CLASSDEF*> gone = LastBuiltIns();
  for (const CLASSDEF* def : gone) Purge(PeekRealID(def->nickname));
  StartLocalRun(0);
  ASSERT_EQ(CreateRealIDTable(), 0);
  std::vector<std::string> lines = Run();
  EXPECT_EQ(Count(lines, "Adding the Class Definition"), 2) << Joined(lines);
  EXPECT_EQ(Count(lines, "Internal Error"), 0) << Joined(lines);
  EXPECT_EQ(xcheckQuit(), 0);
  for (const CLASSDEF* def : gone) {
    const uint32_t id = PeekRealID(def->nickname);
    ASSERT_NE(id, kEnd) << def->nickname;
    EXPECT_EQ(Name(id), std::u16string(reinterpret_cast<const char16_t*>(def->name)));
    uint32_t flags = 0;
    unsigned long size = 0;
    std::vector<uint32_t> words = Value(id, &size, &flags);
    EXPECT_EQ(flags, kClassValueFlags);
    EXPECT_EQ(ClassValueSize(words.data(), size), size);
  }
  lines = Run();
  EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
}

TEST_F(ClassCheck, DuplicateNicknamePurgedAndWalkRestarted) {
  const uint32_t top = PeekRealID(kTop);
  const uint32_t copy = UserClass(u"Top Again", 0, {{top}});
  Write([&] {
    NBEntryH e;
    int st = e.use(copy);
    return st != 0 ? st : e.subordinateCount(kTop);
  });
  std::vector<std::string> lines = Run();
  EXPECT_EQ(Count(lines, "Class definition already defined"), 1) << Joined(lines);
  EXPECT_GT(TotalErrors(), 0);
  EXPECT_FALSE(Exists(copy));
  EXPECT_TRUE(Exists(top));
  EXPECT_EQ(PeekRealID(kTop), top);
  lines = Run();
  EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
}

TEST_F(ClassCheck, DamagedUserClassReportedAndCountedEachRun) {
  const uint32_t top = PeekRealID(kTop);
  const uint32_t id = UserClass(u"Broken", 0, {{top}});
  unsigned long size = 0;
  std::vector<uint32_t> words = Value(id, &size);
  words[CDV_TEMPLATE_COUNT] = 0x40000000u;  // templates far past the value's end
  SetValue(id, words, size);
  for (int run = 0; run < 2; ++run) {
    std::vector<std::string> lines = Run();
    EXPECT_EQ(TotalErrors(), 1) << run << "\n" << Joined(lines);
    EXPECT_EQ(Count(lines, "-618"), 1) << run;
    unsigned long after = 0;
    EXPECT_EQ(Value(id, &after), words) << run;
    EXPECT_EQ(after, size);
  }
}

// A user class whose value is there but cannot be read is kept, its failure
// reported and counted; only a missing value (UserClassWithoutValue) has it
// purged.
TEST_F(ClassCheck, UnreadableUserClassKeptAndReported) {
  const uint32_t id = UserClass(u"Sealed", 0, {{PeekRealID(kTop)}});
  unsigned long size = 0;
  const std::vector<uint32_t> before = Value(id, &size);
  const std::string unreadable = std::to_string(id);
  ASSERT_NO_FATAL_FAILURE(ReopenAgentWith("q7r.test.agent.unreadable", unreadable.c_str()));
  std::vector<std::string> lines = Run();
  ASSERT_NO_FATAL_FAILURE(ReopenAgentWith("q7r.test.agent.unreadable", nullptr));
  EXPECT_EQ(TotalErrors(), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, std::to_string(treestore::kDibIoFailure)), 1) << Joined(lines);
  EXPECT_EQ(xcheckQuit(), 0);
  ASSERT_TRUE(Exists(id));
  unsigned long after = 0;
  EXPECT_EQ(Value(id, &after), before);
  EXPECT_EQ(after, size);
  lines = Run();
  EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
}

// A container class (0xFF000015 in its containment) enters the list; a
// class that Top may contain gains it; a non-container holding 0xFF000015
// loses it and is never added. With advancedMode 100 containment stays as
// it is while rule lists are still validated.
TEST_F(ClassCheck, ContainmentCompletedFromTheContainerList) {
  const uint32_t top = PeekRealID(kTop);
  const uint32_t box = UserClass(u"Box", kClassContainer, {{top}, {kReservedClassB}});
  const uint32_t plain = UserClass(u"Plain", 0, {{top}, {kReservedClassB}});
  ASSERT_TRUE(Holds(Rule(plain, RULE_CONTAINMENT), kReservedClassB));
  struct Case {
    int32_t mode;
    bool completed;
  } cases[] = {{kAdvancedModeNoContainment, false}, {0, true}};
  for (const Case& c : cases) {
    advancedMode = c.mode;
    const uint32_t widget = UserClass(c.completed ? u"Widget" : u"Gizmo", 0,
                                      {{top, 0x7FFFFF02u}, {top}});
    std::vector<std::string> lines = Run();
    EXPECT_EQ(Count(lines, "from Super Class rule list"), 1) << c.mode << "\n" << Joined(lines);
    EXPECT_EQ(Holds(Rule(widget, RULE_CONTAINMENT), box), c.completed) << c.mode;
    EXPECT_FALSE(Holds(Rule(widget, RULE_CONTAINMENT), plain)) << c.mode;
    EXPECT_EQ(Holds(Rule(plain, RULE_CONTAINMENT), kReservedClassB), !c.completed) << c.mode;
    EXPECT_TRUE(Holds(Rule(box, RULE_CONTAINMENT), kReservedClassB)) << c.mode;
    lines = Run();
    EXPECT_EQ(TotalErrors(), 0) << c.mode << "\n" << Joined(lines);
  }
}

// With RebuildOpSchema each built-in class value is brought in line with
// its record: the record's rule IDs first and the naming rule in its order,
// stored schema definitions kept after them, other IDs dropped; flags only
// with the request's option.
TEST_F(ClassCheck, BuiltInValueRebuiltFromItsRecord) {
  constexpr unsigned kClass = 126;  // Top's subclass named by CN, with a mandatory CN
  const uint32_t id = PeekRealID(kClass);
  const uint32_t cn = PeekRealID(240);
  const uint32_t ou = PeekRealID(242);
  const uint32_t top = PeekRealID(kTop);
  struct Case {
    const char* what;
    uint32_t advanced;
    unsigned rule;                  // rule planted, or 5 for the flags
    std::vector<uint32_t> planted;  // the planted rule
    const char* message;            // "" when nothing is reported
    std::vector<uint32_t> after;    // the rule after the run
    bool flagsRestored;
  } cases[] = {
      {"naming rule out of order", 0, RULE_NAMING, {ou, cn}, "adding to Naming rule list", {cn, ou}, false},
      {"superclass missing", 0, RULE_SUPER_CLASSES, {}, "Super Class rule list was modified", {top}, false},
      {"mandatory with a definition and a stray ID", 0, RULE_MANDATORY, {cn, ou, 0x7FFFFF03u},
       "Mandatory rule list was modified", {cn, ou}, false},
      {"flags without the option", 0, 5, {}, "", {}, false},
      {"flags with the option", kAdvModFlags, 5, {}, "'flags' field was changed", {}, true},
  };
  RebuildOpSchema = 1;
  const uint32_t builtInFlags = Value(id)[CDV_FLAGS];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartLocalRun(c.advanced);
    ASSERT_EQ(CreateRealIDTable(), 0);
    if (c.rule < CIA_RULE_COUNT) {
      SetRule(id, c.rule, c.planted);
    } else {
      unsigned long size = 0;
      std::vector<uint32_t> words = Value(id, &size);
      words[CDV_FLAGS] = builtInFlags & ~2u;
      SetValue(id, words, size);
    }
    std::vector<std::string> lines = Run();
    if (*c.message != 0) {
      EXPECT_GE(Count(lines, c.message), 1) << Joined(lines);
      EXPECT_GT(TotalErrors(), 0);
    } else {
      EXPECT_EQ(Count(lines, "ERROR"), 0) << Joined(lines);
    }
    if (c.rule < CIA_RULE_COUNT) EXPECT_EQ(Rule(id, c.rule), c.after);
    else EXPECT_EQ(Value(id)[CDV_FLAGS] == builtInFlags, c.flagsRestored);
    lines = Run();
    EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
  }
}

// Templates as the words of a class value: trustee, attribute, privileges.
std::vector<uint32_t> Flat(const std::vector<DSACL>& templates) {
  std::vector<uint32_t> out;
  for (const DSACL& t : templates) out.insert(out.end(), {t.trustee, t.attrID, t.privileges});
  return out;
}
// The stored templates of a class value, and the value with these in their
// place (the rules kept).
std::vector<uint32_t> Templates(uint32_t id) {
  const std::vector<uint32_t> words = ClassCheck::Value(id);
  if (words.size() <= CDV_TEMPLATE_COUNT) return {};
  const auto from = words.begin() + CDV_TEMPLATES;
  return std::vector<uint32_t>(from, from + 3 * words[CDV_TEMPLATE_COUNT]);
}
void SetTemplates(uint32_t id, const std::vector<DSACL>& templates) {
  const std::vector<uint32_t> words = ClassCheck::Value(id);
  std::vector<uint32_t> next(words.begin(), words.begin() + CDV_TEMPLATES);
  next[CDV_TEMPLATE_COUNT] = static_cast<uint32_t>(templates.size());
  const std::vector<uint32_t> flat = Flat(templates);
  next.insert(next.end(), flat.begin(), flat.end());
  next.insert(next.end(), words.begin() + CDV_TEMPLATES + 3 * words[CDV_TEMPLATE_COUNT], words.end());
  ClassCheck::SetValue(id, next, next.size() * 4);
}

// With RebuildOpSchema the default ACL templates of a built-in class are
// compared with its record: other privileges are a warning, taken from the
// record only with "MENDREL:ModACLs"; a missing template is appended only
// with it (the longer value counted as a size change). Other stored
// templates stay; a second run finds nothing more to change.
TEST_F(ClassCheck, BuiltInTemplatesComparedWithTheRecord) {
  constexpr unsigned kClass = 134;  // a container class whose record has one template
  const CLASSDEF* def = nullptr;
  ASSERT_EQ(GetStaticClassDef(0, kClass, &def), 0);
  ASSERT_EQ(ACLListLength(def->templates), 1);
  const DSACL record = def->templates[0];  // reserved IDs: stored as they are
  const DSACL other{0xFF000001u, record.attrID, 0x1};
  DSACL weaker = record;
  weaker.privileges = 0x1;
  const uint32_t id = PeekRealID(kClass);
  ASSERT_EQ(Templates(id), Flat({record}));  // as a new set installs it
  struct Case {
    const char* what;
    uint32_t advanced;
    std::vector<DSACL> planted;
    bool differs;     // 368 and 369
    bool added;       // 370
    int errors;       // of the first run
    std::vector<DSACL> after;
    bool reportedAgain;
  } cases[] = {
      {"other privileges", 0, {other, weaker}, true, false, 0, {other, weaker}, true},
      {"other privileges, option", kAdvModACLs, {other, weaker}, true, true, 0, {other, record}, false},
      {"missing", 0, {other}, false, false, 0, {other}, false},
      {"missing, option", kAdvModACLs, {other}, false, true, 1, {other, record}, false},
  };
  // Stored privileges first, then the record's (in decimal, as the test
  // language manager renders every number).
  const std::string privileges = "Current Privileges : " + std::to_string(weaker.privileges) +
                                 ", Operational Privileges : " + std::to_string(record.privileges);
  RebuildOpSchema = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartLocalRun(c.advanced);
    ASSERT_EQ(CreateRealIDTable(), 0);
    SetTemplates(id, c.planted);
    std::vector<std::string> lines = Run();
    EXPECT_EQ(Count(lines, "ACL privileges are different"), c.differs ? 1 : 0) << Joined(lines);
    EXPECT_EQ(Count(lines, privileges), c.differs ? 1 : 0) << Joined(lines);
    EXPECT_EQ(Count(lines, "New ACL was added"), c.added ? 1 : 0) << Joined(lines);
    EXPECT_EQ(TotalErrors(), c.errors) << Joined(lines);
    EXPECT_EQ(Templates(id), Flat(c.after));
    unsigned long size = 0;
    std::vector<uint32_t> words = Value(id, &size);
    EXPECT_EQ(ClassValueSize(words.data(), size), size);
    lines = Run();
    EXPECT_EQ(Count(lines, "ACL privileges are different"), c.reportedAgain ? 1 : 0) << Joined(lines);
    EXPECT_EQ(Count(lines, "New ACL was added"), 0) << Joined(lines);
    EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
    EXPECT_EQ(Templates(id), Flat(c.after));
  }
}

// A built-in class value made again from the record carries the record's
// templates, reserved IDs as they are, whether only the value or the whole
// definition was gone.
TEST_F(ClassCheck, RecreatedBuiltInValueCarriesTheRecordsTemplates) {
  constexpr unsigned kClass = 134;
  const CLASSDEF* def = nullptr;
  ASSERT_EQ(GetStaticClassDef(0, kClass, &def), 0);
  ASSERT_EQ(ACLListLength(def->templates), 1);
  struct Case {
    const char* what;
    void (*remove)(uint32_t id);
  } cases[] = {
      {"value", [](uint32_t id) { DropValue(id); }},
      {"definition", Purge},
  };
  // The other built-in classes whose rules name it, and in which rule: a
  // purge leaves them naming an ID the check then drops.
  std::vector<std::pair<unsigned, unsigned>> holders;
  for (const CLASSDEF* other : BuiltIns()) {
    if (other->nickname == kClass) continue;
    for (unsigned rule = 0; rule < CIA_RULE_COUNT; ++rule) {
      if (Holds(Rule(PeekRealID(other->nickname), rule), PeekRealID(kClass)))
        holders.emplace_back(other->nickname, rule);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.remove(PeekRealID(kClass));
    StartLocalRun(0);
    ASSERT_EQ(CreateRealIDTable(), 0);
    std::vector<std::string> lines = Run();
    EXPECT_GT(TotalErrors(), 0) << Joined(lines);
    EXPECT_EQ(Templates(PeekRealID(kClass)), Flat({def->templates[0]}));
    lines = Run();
    EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
  }
  // The store is the program's: those rules name the new definition.
  for (const auto& [holder, rule] : holders) {
    EXPECT_GE(AddIDToRule(PeekRealID(holder), static_cast<RULE_TYPE>(rule), PeekRealID(kClass)), 0)
        << holder;
  }
}

// Without the tree root's replica, rule IDs are still dropped, without a
// new time stamp, and containment is neither completed nor trimmed; with
// it the rewrite takes a new stamp.
TEST_F(ClassCheck, ServerWithoutTheRootReplica) {
  const uint32_t top = PeekRealID(kTop);
  const uint32_t box = UserClass(u"Box", kClassContainer, {{top}, {kReservedClassB}});
  const uint32_t plain = UserClass(u"Plain", 0, {{top}, {kReservedClassB}});
  const uint32_t widget = UserClass(u"Widget", 0, {{top}, {top}});
  auto rootType = [](unsigned type) {
    Write([type] {
      NBEntryH rootEntry;
      NBPartitionH partition;
      int st = GetRootEntry(rootEntry);
      if (st == 0) st = partition.use(rootEntry.partitionID());
      return st != 0 ? st : partition.type(type);
    });
  };
  auto stamp = [widget] {
    EXPECT_EQ(SetLock(), 0);
    NBEntryH entry;
    NBValueH value;
    TIMESTAMP ts{0, 0, 0};
    if (entry.use(widget) == 0 && entry.getAttribute(&value, kDefinitionValueAttribute) == 0)
      ts = value.mts();
    ClrLock();
    return std::vector<uint32_t>{ts.seconds, ts.replicaNum, ts.eventID};
  };
  struct Case {
    unsigned type;
    bool root;
  } cases[] = {{2, false}, {0, true}};  // read-only replica, then master
  for (const Case& c : cases) {
    rootType(c.type);
    ASSERT_EQ(SetLock(), 0);
    EXPECT_EQ(IsRootReplica(), c.root ? 1 : 0);
    ClrLock();
    SetRule(widget, RULE_SUPER_CLASSES, {top, 0x7FFFFF04u});
    const std::vector<uint32_t> before = stamp();
    std::vector<std::string> lines = Run();
    EXPECT_EQ(Count(lines, "from Super Class rule list"), 1) << Joined(lines);
    EXPECT_EQ(Rule(widget, RULE_SUPER_CLASSES), std::vector<uint32_t>{top});
    EXPECT_EQ(stamp() != before, c.root);
    EXPECT_EQ(Holds(Rule(widget, RULE_CONTAINMENT), box), c.root);
    EXPECT_EQ(Holds(Rule(plain, RULE_CONTAINMENT), kReservedClassB), !c.root);
  }
}

}  // namespace
}  // namespace mendtest
