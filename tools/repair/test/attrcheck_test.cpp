// The local schema check on the fixture's store: attribute definitions with
// faults planted through the agent's own calls, each found, repaired with
// its messages and counts and gone on a second run; the shared fix
// operations; the print-manager changes once per tool load; the change
// engine running with this tool's hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "attrcheck.h"
#include "classcheck.h"
#include "fixture.h"
#include "localrepair.h"
#include "nicknames.h"
#include "realid.h"
#include "schemachanges.h"
#include "schemacheck.h"
#include "support.h"
#include "tree/dsutil.h"
#include "tree/oid.h"
#include "tulvanemsg/tulvanemsg.h"

namespace mendtest {
namespace {

using mendkit::AddCircularContainment;
using mendkit::AddClassToList;
using mendkit::AttrDefValue;
using mendkit::BackAttrID;
using mendkit::CheckAttrDef;
using mendkit::CheckSchema;
using mendkit::CheckSchemaHook;
using mendkit::CreateRealIDTable;
using mendkit::ExpectedAttributeFlags;
using mendkit::FixEntryClassID;
using mendkit::FixEntryPartitionID;
using mendkit::FixEntryValueFlags;
using mendkit::FreeNewSchemaList;
using mendkit::GatherSchemaList;
using mendkit::GetContainerList;
using mendkit::IsRootReplica;
using mendkit::kAdvModFlags;
using mendkit::kAttributeContainerNick;
using mendkit::kAttributeDefinitionClass;
using mendkit::kDefFlagBase;
using mendkit::kDefFlagClass;
using mendkit::kDefFlagDirtyCache;
using mendkit::kDefinitionValueAttribute;
using mendkit::kErrCancelled;
using mendkit::kNoID;
using mendkit::KnownNickID;
using mendkit::kOIDFieldBytes;
using mendkit::kReservedClassB;
using mendkit::kSchemaPartitionID;
using mendkit::kUserDefinition;
using mendkit::MarkRealIDTableBuilt;
using mendkit::mnlAcquireCIALock;
using mendkit::mnlReleaseCIALock;
using mendkit::mnlResetLDBFlags;
using mendkit::mnlSetAbortOperation;
using mendkit::NewSchemaList;
using mendkit::ObitAttrID;
using mendkit::printManagerClassTable;
using mendkit::PrintManagerFlag;
using mendkit::ReadDefinitionValue;
using mendkit::RebuildOpSchema;
using mendkit::Repaired;
using mendkit::ResetTotalErrors;
using mendkit::SetRealID;
using mendkit::ShouldRuleIDBeInRuleList;
using mendkit::StartLocalRun;
using mendkit::StepFailure;
using mendkit::TotalErrors;
using mendkit::UpdateAuditFileObject;
using mendkit::ValidateRuleIDsWithTS;
using mendkit::xcheckQuit;

// Built-in attributes the cases change: unsized, sized, and two that the
// sample tree holds no values of.
constexpr unsigned kPlain = 7;
constexpr unsigned kSized = 240;
constexpr unsigned kSpareA = 10;
constexpr unsigned kSpareB = 11;

// The message's text up to its first argument, as a line starts with it.
std::string Stem(int number) {
  // A text such as "Bad value %s" gives the stem "M:Bad value "; a text without a percent sign is
  // used whole. Two messages whose texts agree up to the first argument cannot be told apart by
  // their stems.
  std::string text = Text(number);
  size_t cut = text.find('%');
  return "M:" + (cut == std::string::npos ? text : text.substr(0, cut));
}

// Fixture for the tests that work on the shared store. A typical test plants a fault with Plant,
// runs the check with Run or RunAttributes, and reads the result back through Value, Exists or
// RuleHolds. Added definitions and the print-manager class are put back by TearDown; a changed
// replica type, rule or value is the test's own to restore.
class SchemaCheck : public WorkerBlockTest {
 protected:
  // The CIA lock is taken before Start builds the nickname table, and TearDown gives it back near
  // its end, so every test body runs while it is held.
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    Start(0);
    // A local repair run before this case (the frame's) may have applied
    // the print-manager change to the program's store; the nicknames it
    // looks up need the run's table.
    RestoreBuiltInPrintManagerClass();
  }
  void TearDown() override {
    // The store is the program's: what a test added or changed goes back.
    for (uint32_t id : added_) {
      // A test may already have had the check purge one of these entries. Plant's result is
      // ignored here, so an ID that can no longer be opened does not fail the teardown.
      Plant(id, [](NBEntryH& e) {
        DropValue(e);
        return e.purge();
      });
    }
    RestoreBuiltInPrintManagerClass();
    mnlResetLDBFlags();
    mnlSetAbortOperation(0);
    FreeNewSchemaList();
    // The flag outlives a call to Start, so without this reset a later test would find the
    // print-manager changes marked as applied and CheckSchema would return 1 for it.
    PrintManagerFlag = 0;
    mnlReleaseCIALock();
    CloseBlock();
    ToolTest::TearDown();
  }
  // A new run: the table built again, nothing counted, no lines.
  void Start(uint32_t advanced) {
    // A failed assertion leaves Start but not its caller. The final Take throws away whatever
    // lines the table build sent, so that a test sees just the lines of the check itself.
    ASSERT_NO_FATAL_FAILURE(StartRun(advanced));
    Repaired = 0;
    mail().Take(kClient);
  }
  // One schema check; its lines.
  std::vector<std::string> Run(uint32_t advanced = 0) {
    // Start comes after any planting by the test, so the nickname table is rebuilt from the
    // changed store. A test that alters the table itself must therefore call CheckSchemaHook
    // directly.
    Start(advanced);
    EXPECT_EQ(CheckSchemaHook(), 0);
    return mail().Take(kClient);
  }
  // The attribute definition check alone.
  std::vector<std::string> RunAttributes(uint32_t advanced) {
    Start(advanced);
    CheckAttrDef();
    EXPECT_EQ(xcheckQuit(), 0);
    return mail().Take(kClient);
  }
  // The stem must stand at the start of a line and the tail anywhere in that same line; an empty
  // tail matches any line with the stem.
  static bool Has(const std::vector<std::string>& lines, int number, const std::string& tail = "") {
    for (const std::string& l : lines)
      if (l.rfind(Stem(number), 0) == 0 && l.find(tail) != std::string::npos) return true;
    return false;
  }
  static int Count(const std::vector<std::string>& lines, int number) {
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(Stem(number), 0) == 0 ? 1 : 0;
    return n;
  }
  // Runs `write` on the entry under the exclusive lock; 0 or the error.
  static int Plant(uint32_t id, const std::function<int(NBEntryH&)>& write) {
    // The inner block closes the entry handle before the transaction is aborted or the lock
    // cleared. A failed write is aborted first and ClrLock still runs, so the lock is given up on
    // both paths; the write's error takes precedence over one from ClrLock.
    int st = SetLockExclusive();
    if (st != 0) return st;
    {
      NBEntryH entry;
      st = entry.use(id);
      if (st == 0) st = write(entry);
    }
    if (st != 0) AbortTransaction();
    int cleared = ClrLock();
    return st != 0 ? st : cleared;
  }
  // Replaces the whole stored value, and the new size may differ from the old, which is how the
  // too-short case is made. The entry must already hold a value, otherwise the lookup's error is
  // returned. The caller needs the exclusive lock that Plant takes.
  static int SetValue(NBEntryH& e, const std::vector<uint8_t>& bytes) {
    NBValueH v;
    int st = e.getAttribute(&v, kDefinitionValueAttribute);
    return st != 0 ? st : v.setData(bytes.size(), bytes.data());
  }
  static int DropValue(NBEntryH& e) {
    NBValueH v;
    int st = e.getAttribute(&v, kDefinitionValueAttribute);
    return st != 0 ? st : v.purge();
  }
  // Several plant callbacks call this while Plant holds the exclusive lock, so the lock pair here
  // has to nest inside the outer one. The struct starts zeroed, so a failed read is reported
  // without handing back uninitialised memory.
  static AttrDefValue Value(uint32_t id) {
    AttrDefValue v{};
    EXPECT_EQ(SetLock(), 0);
    EXPECT_EQ(ReadAttrDefValue(id, &v), 0) << std::hex << id;
    ClrLock();
    return v;
  }
  // Copies the struct as it lies in memory, so the result has exactly sizeof(AttrDefValue) bytes
  // and goes back through SetValue in the form that Value read.
  static std::vector<uint8_t> Bytes(const AttrDefValue& v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  }
  static bool Exists(uint32_t id) {
    EXPECT_EQ(SetLock(), 0);
    NBEntryH e;
    bool found = e.use(id) == 0;
    ClrLock();
    return found;
  }
  static const ATTRDEF* BuiltIn(unsigned nickname) {
    const ATTRDEF* def = nullptr;
    EXPECT_EQ(GetStaticAttrDef(0, static_cast<int>(nickname), &def), 0);
    return def;
  }
  // Adds a definition entry under the attribute container with the value
  // bytes (none when empty); its ID.
  uint32_t AddDefinition(const std::u16string& name, uint32_t nickname, uint32_t flags,
                         const std::vector<uint8_t>& value) {
    // The ID is set after the last step succeeds, so a failure anywhere leaves kNoID. Entry and
    // value share one schema timestamp. The nickname is kept in the entry's subordinate count,
    // which is what makes a second entry with nickname 7 a duplicate of the built-in.
    uint32_t id = kNoID;
    EXPECT_EQ(Plant(KnownNickID(kAttributeContainerNick),
                    [&](NBEntryH& container) {
                      TIMESTAMP ts{};
                      int st = mnlGetSchemaSyncTimeStamps(1, &ts);
                      NBEntryH child;
                      const auto* n = reinterpret_cast<const unsigned short*>(name.c_str());
                      if (st == 0) {
                        st = container.insertChild(n, nullptr, kAttributeDefinitionClass, flags,
                                                   &ts, child);
                      }
                      if (st == 0) st = child.subordinateCount(nickname);
                      // An empty vector skips the value altogether, giving a definition with no
                      // value attribute, which is a different fault from one whose value is too
                      // short.
                      if (st == 0 && !value.empty()) {
                        SMValueHandle v;
                        st = child.insertAttributeValue(kDefinitionValueAttribute, 0x9, &ts,
                                                        value.size(), value.data(), &v);
                      }
                      if (st == 0) id = child.id();
                      return st;
                    }),
              0);
    added_.push_back(id);
    return id;
  }
  // A user definition's value: an identifier that decodes, a string syntax.
  static std::vector<uint8_t> UserValue() {
    // The identifier has to decode: DefinitionsPurgedOrKept expects these bytes to come through a
    // run unchanged, while a zeroed or undecodable identifier is replaced in the built-in cases.
    AttrDefValue v{};
    EXPECT_EQ(DSEncodeASN1oid("1.3.6.1.4.1.99999.1", v.oid), 0);
    v.flags = kDefFlagBase;
    v.syntax = 3;
    v.upper = 0xFFFFFFFFu;
    return Bytes(v);
  }
  // Changes the tree root's partition record to the replica type; the
  // type it had.
  static uint32_t SetRootType(uint32_t type) {
    // The handles are closed before the lock is cleared. TearDown does not restore the type, so a
    // test must pass the returned value back in a second call, or later tests would run against a
    // tree root of the wrong replica type.
    uint32_t old = 0;
    EXPECT_EQ(SetLockExclusive(), 0);
    {
      NBEntryH root;
      NBPartitionH p;
      EXPECT_EQ(GetRootEntry(root), 0);
      EXPECT_EQ(p.use(root.partitionID()), 0);
      old = p.type();
      EXPECT_EQ(p.type(type), 0);
    }
    EXPECT_EQ(ClrLock(), 0);
    return old;
  }
  std::vector<uint32_t> added_;
};

TEST_F(SchemaCheck, CleanStoreFindsNothing) {
  // Both option sets are tried because the flag comparison takes effect with kAdvModFlags, and a
  // sound store must give no errors under either.
  for (uint32_t advanced : {0u, kAdvModFlags}) {
    std::vector<std::string> lines = Run(advanced);
    EXPECT_TRUE(Has(lines, 340));
    EXPECT_FALSE(Has(lines, 341));
    EXPECT_EQ(TotalErrors(), 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(StepFailure(), 0);
    EXPECT_EQ(xcheckQuit(), 0);
  }
}

// Each planted fault: found with its messages and count, repaired, and gone
// on a second run.
TEST_F(SchemaCheck, PlantedAttributeFaultsAreRepairedOnce) {
  // One row of the table. The plant callback runs under Plant's exclusive lock, each listed
  // message must appear at least once, and the error count must match exactly. An empty list with
  // zero errors stands for two outcomes: a repair that is not counted as an error, or a difference
  // that is deliberately left; the last callback tells which.
  struct Case {
    const char* what;
    unsigned nickname;
    uint32_t advanced;
    bool rebuild;
    std::function<int(NBEntryH&)> plant;
    std::vector<int> messages;
    int errors;
    std::function<void(uint32_t)> after;
  };
  const auto plain = BuiltIn(kPlain);
  // The expected flags come from the built-in table and not from the store, so a wrong value in
  // the store cannot become its own yardstick.
  const uint32_t expected = ExpectedAttributeFlags(plain);
  // Filled by the sized case's plant callback and read by its final callback, both by reference,
  // so it must live outside the table and outlast the loop.
  std::vector<uint8_t> sizedBefore;
  std::vector<Case> cases = {
      {"wrong partition and class", kPlain, 0, false,
       [](NBEntryH& e) {
         int st = e.partitionID(7);
         return st != 0 ? st : e.classID(mendkit::kClassDefinitionClass);
       },
       {351, 18, 352}, 2,
       [](uint32_t id) {
         SetLock();
         NBEntryH e;
         ASSERT_EQ(e.use(id), 0);
         EXPECT_EQ(e.partitionID(), kSchemaPartitionID);
         EXPECT_EQ(e.classID(), kAttributeDefinitionClass);
         ClrLock();
       }},
      {"renamed", kPlain, 0, false,
       [](NBEntryH& e) {
         static const uint16_t other[] = {'W', 'r', 'o', 'n', 'g', 0};
         return e.setRDN(other, nullptr);
       },
       {}, 0,
       [plain](uint32_t id) {
         SetLock();
         NBEntryH e;
         uint16_t rdn[kRDNUnits] = {};
         ASSERT_EQ(e.use(id), 0);
         ASSERT_EQ(e.rdn(rdn, kRDNUnits), 0);
         // The length counts the terminator: a name of 10 units compares 22 bytes. A repaired name
         // that merely began with the right text would therefore fail.
         EXPECT_EQ(std::memcmp(rdn, plain->name, 2 * (unistrlen(plain->name) + 1)), 0);
         ClrLock();
       }},
      {"value missing", kPlain, 0, false, DropValue, {346, 1317}, 1,
       [expected](uint32_t id) { EXPECT_EQ(Value(id).flags, expected); }},
      {"dirty cache flag", kPlain, 0, false,
       [](NBEntryH& e) {
         AttrDefValue v = Value(e.id());
         v.flags |= kDefFlagDirtyCache;
         return SetValue(e, Bytes(v));
       },
       {1388}, 1,
       [](uint32_t id) { EXPECT_EQ(Value(id).flags & kDefFlagDirtyCache, 0u); }},
      {"unsized bounds and syntax, rebuilt", kPlain, 0, true,
       [](NBEntryH& e) {
         // Three fields are wrong, so three messages and three errors are expected. For an unsized
         // attribute the bounds go back to the full range, 0 to 0xFFFFFFFF, and the syntax to that
         // of the built-in table.
         AttrDefValue v = Value(e.id());
         v.lower = 5;
         v.upper = 77;
         v.syntax = 2;
         return SetValue(e, Bytes(v));
       },
       {357, 358, 359}, 3,
       [plain](uint32_t id) {
         AttrDefValue v = Value(id);
         EXPECT_EQ(v.lower, 0u);
         EXPECT_EQ(v.upper, 0xFFFFFFFFu);
         EXPECT_EQ(v.syntax, plain->syntax);
       }},
      {"sized bounds kept", kSized, 0, true,
       [&sizedBefore](NBEntryH& e) {
         // Contrast with the unsized case: bounds of 2 and 9 on a sized attribute survive even a
         // rebuild, with no error. Since the check will not put them back, the old bytes are saved
         // here for the final callback.
         AttrDefValue v = Value(e.id());
         sizedBefore = Bytes(v);
         v.lower = 2;
         v.upper = 9;
         return SetValue(e, Bytes(v));
       },
       {}, 0,
       [&sizedBefore](uint32_t id) {
         AttrDefValue v = Value(id);
         EXPECT_EQ(v.lower, 2u);
         EXPECT_EQ(v.upper, 9u);
         // The store's own bounds back: the cases that follow walk entries
         // that hold values of this attribute.
         EXPECT_EQ(Plant(id, [&sizedBefore](NBEntryH& e) { return SetValue(e, sizedBefore); }),
                   0);
       }},
      {"flags without the flag option", kPlain, 0, true,
       [](NBEntryH& e) {
         // Even with a rebuild the missing flag is neither reported nor restored unless the flag
         // option is given. The bit stays clear in the store until the next case's preliminary
         // run, which has the option, sets it again.
         AttrDefValue v = Value(e.id());
         v.flags &= ~kDefFlagBase;
         return SetValue(e, Bytes(v));
       },
       {}, 0, [expected](uint32_t id) { EXPECT_EQ(Value(id).flags, expected & ~kDefFlagBase); }},
      {"flags with the flag option", kPlain, kAdvModFlags, true,
       [](NBEntryH& e) {
         AttrDefValue v = Value(e.id());
         v.flags &= ~kDefFlagBase;
         return SetValue(e, Bytes(v));
       },
       {360, 18}, 1, [expected](uint32_t id) { EXPECT_EQ(Value(id).flags, expected); }},
      {"identifier zeroed", kPlain, 0, false,
       [](NBEntryH& e) {
         // A zeroed identifier is repaired without raising the error total;
         // IdentifierRepairNeedsTheRootReplica shows it counted in Repaired instead, and done on a
         // root replica alone.
         AttrDefValue v = Value(e.id());
         std::memset(v.oid, 0, sizeof v.oid);
         return SetValue(e, Bytes(v));
       },
       {}, 0,
       [plain](uint32_t id) {
         // The buffer starts zeroed and all DS_OID_SIZE bytes are compared, so the bytes after the
         // encoded identifier must be zero as well.
         uint8_t want[DS_OID_SIZE] = {};
         ASSERT_EQ(DSEncodeASN1oid(plain->oid, want), 0);
         EXPECT_EQ(std::memcmp(Value(id).oid, want, sizeof want), 0);
       }},
      {"identifier undecodable", kPlain, 0, false,
       [](NBEntryH& e) {
         AttrDefValue v = Value(e.id());
         std::memset(v.oid, 0xEE, sizeof v.oid);
         return SetValue(e, Bytes(v));
       },
       {}, 0,
       [](uint32_t id) {
         char text[260] = {};
         EXPECT_EQ(DSDecodeASN1oid(Value(id).oid, text, sizeof text), 0);
       }},
      {"value too short", kPlain, 0, false,
       [](NBEntryH& e) { return SetValue(e, std::vector<uint8_t>(20, 0x5A)); },
       {346}, 1, [expected](uint32_t id) { EXPECT_EQ(Value(id).flags, expected); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A run with the case's options first, so that only the planted fault
    // differs.
    RebuildOpSchema = c.rebuild ? 1 : 0;
    // This matters because a rebuild compares more fields, and differences left by an earlier case
    // would add to the count. The loop leaves RebuildOpSchema at the last row's setting, 0 at
    // present, so a row that rebuilds should not be placed last.
    if (c.rebuild) RunAttributes(c.advanced);
    Start(c.advanced);
    const uint32_t id = KnownNickID(c.nickname);
    ASSERT_EQ(Plant(id, c.plant), 0);
    std::vector<std::string> lines = RunAttributes(c.advanced);
    for (int m : c.messages) EXPECT_TRUE(Has(lines, m)) << m << ::testing::PrintToString(lines);
    EXPECT_EQ(TotalErrors(), c.errors) << ::testing::PrintToString(lines);
    EXPECT_EQ(StepFailure(), 0);
    // The ID is looked up again because RunAttributes rebuilt the nickname table after the fault
    // was planted.
    c.after(KnownNickID(c.nickname));
    // The second run must count nothing, which shows that a repair holds and that a difference
    // left on purpose is not reported as an error later.
    lines = RunAttributes(c.advanced);
    EXPECT_EQ(TotalErrors(), 0) << ::testing::PrintToString(lines);
  }
}

TEST_F(SchemaCheck, DefinitionsPurgedOrKept) {
  const std::vector<uint8_t> user = UserValue();
  const uint32_t kept = AddDefinition(u"siteColour", kUserDefinition, kEntryPresent, user);
  const uint32_t noValue = AddDefinition(u"siteShade", kUserDefinition, kEntryPresent, {});
  // The next two entries sit on either side of the size limit for definitions not marked present:
  // with 47 bytes the entry is purged and named in message 1516, with 48 bytes it is kept. That
  // purge adds nothing to the error total.
  const uint32_t shortGone =
      AddDefinition(u"oldTone", kUserDefinition, 0, std::vector<uint8_t>(47, 1));
  const uint32_t fullKept =
      AddDefinition(u"oldHue", kUserDefinition, 0, std::vector<uint8_t>(48, 1));
  const uint32_t original = KnownNickID(kPlain);
  AttrDefValue copy = Value(original);
  // The copy has the built-in's nickname and value but a different name. The check must purge this
  // one and keep the original.
  const uint32_t duplicate = AddDefinition(u"Agent Attribute 7 copy", kPlain, kEntryPresent,
                                           Bytes(copy));
  std::vector<std::string> lines = Run();
  EXPECT_TRUE(Has(lines, 347));
  EXPECT_TRUE(Has(lines, 1516, "oldTone"));
  EXPECT_FALSE(Has(lines, 1516, "oldHue"));
  EXPECT_TRUE(Has(lines, 344));
  EXPECT_EQ(TotalErrors(), 2 /* 347, 344 */) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Exists(kept));
  EXPECT_FALSE(Exists(noValue));
  EXPECT_FALSE(Exists(shortGone));
  EXPECT_TRUE(Exists(fullKept));
  EXPECT_TRUE(Exists(original));
  EXPECT_FALSE(Exists(duplicate));
  // The list holds pairs, the purged ID followed by the ID that replaces it, and ends with
  // 0xFFFFFFFF. One pair is expected: the entries purged for a missing or short value have no
  // successor and are not listed.
  const uint32_t* purged = NewSchemaList();
  ASSERT_NE(purged, nullptr);
  EXPECT_EQ(purged[0], duplicate);
  EXPECT_EQ(purged[1], original);
  EXPECT_EQ(purged[2], 0xFFFFFFFFu);
  EXPECT_EQ(std::memcmp(Value(kept).oid, user.data(), kOIDFieldBytes), 0);
  lines = Run();
  EXPECT_EQ(TotalErrors(), 0) << ::testing::PrintToString(lines);
}

// Missing built-in definitions are made again in one run; "Back Link" (12)
// and "Obituary" (147), which the table build looks up, do not stop it: the
// schema check makes them and looks them up after.
TEST_F(SchemaCheck, AllMissingBuiltInsMadeInOneRun) {
  constexpr unsigned kBackLink = 12, kObituary = 147;
  const std::pair<unsigned, unsigned> cases[] = {{kSpareA, kSpareB}, {kBackLink, kObituary}};
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(::testing::Message() << "nicknames " << a << " and " << b);
    for (uint32_t id : {KnownNickID(a), KnownNickID(b)}) {
      // The value goes before the entry, the same order as in TearDown. Both IDs were read from
      // the table before the first purge, so the loop does not depend on lookups in a changed
      // store.
      ASSERT_EQ(Plant(id,
                      [](NBEntryH& e) {
                        int st = DropValue(e);
                        return st != 0 ? st : e.purge();
                      }),
                0);
    }
    Start(0);  // the table built without them
    ASSERT_EQ(KnownNickID(a), kNoID);
    // Checked before the schema check starts: a table built without these definitions must not
    // have set the quit state, or nothing would be made again.
    EXPECT_EQ(xcheckQuit(), 0);
    EXPECT_EQ(CheckSchemaHook(), 0);
    std::vector<std::string> lines = mail().Take(kClient);
    // Each missing attribute gives one 348 line and one 349 line but a single error, so two
    // attributes make two of each message and a total of 2.
    EXPECT_EQ(Count(lines, 348), 2) << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, 349), 2);
    EXPECT_EQ(TotalErrors(), 2);
    EXPECT_EQ(StepFailure(), 0);
    // The new entries stand in the table without a new build.
    for (unsigned nick : {a, b}) {
      const uint32_t id = KnownNickID(nick);
      ASSERT_NE(id, kNoID) << nick;
      EXPECT_EQ(Value(id).flags, ExpectedAttributeFlags(BuiltIn(nick)));
      // Opening by nickname tests the agent's own lookup as well as this tool's table: both must
      // lead to the same new entry. The handle is released before the lock.
      SchemaH def;
      ASSERT_EQ(SetLock(), 0);
      EXPECT_EQ(def.useNN(static_cast<int>(nick)), 0) << nick;
      EXPECT_EQ(def.id(), id);
      def.unuse();
      ClrLock();
    }
    // For the second pair these two globals could not be filled by the table build, since the
    // entries were gone; they must hold the new IDs once the check has made them.
    EXPECT_EQ(BackAttrID, KnownNickID(kBackLink));
    EXPECT_EQ(ObitAttrID, KnownNickID(kObituary));
    lines = Run();
    EXPECT_EQ(TotalErrors(), 0) << ::testing::PrintToString(lines);
  }
}

TEST_F(SchemaCheck, IdentifierRepairNeedsTheRootReplica) {
  const uint32_t id = KnownNickID(kPlain);
  AttrDefValue v = Value(id);
  std::memset(v.oid, 0, sizeof v.oid);
  ASSERT_EQ(Plant(id, [&](NBEntryH& e) { return SetValue(e, Bytes(v)); }), 0);
  // With the root not a root replica, the run must leave the zeroed identifier alone, count no
  // error and leave PrintManagerFlag at 0. After the type is put back, the same fault is repaired
  // and Repaired becomes 1.
  const uint32_t type = SetRootType(2);  // read-only
  EXPECT_EQ(IsRootReplica(), 0);
  Run();
  EXPECT_EQ(TotalErrors(), 0);
  const AttrDefValue unchanged = Value(id);
  EXPECT_EQ(std::memcmp(unchanged.oid, v.oid, sizeof v.oid), 0);
  EXPECT_EQ(PrintManagerFlag, 0);
  SetRootType(type);
  EXPECT_EQ(IsRootReplica(), 1);
  Run();
  EXPECT_EQ(Repaired, 1);
  EXPECT_EQ(TotalErrors(), 0);  // repaired, not an error
  EXPECT_NE(std::memcmp(Value(id).oid, v.oid, sizeof v.oid), 0);
}

TEST_F(SchemaCheck, CorruptTreeStopsTheRun) {
  Start(0);
  // Hides the attribute container from the check. CheckSchemaHook is called directly because Run
  // would call Start, rebuild the table and bring the container's ID back.
  SetRealID(kAttributeContainerNick, kNoID);
  EXPECT_NE(CheckSchemaHook(), 0);
  EXPECT_TRUE(Has(mail().Take(kClient), 342));
  EXPECT_EQ(xcheckQuit(), 1);
}

TEST_F(SchemaCheck, FixOperationsKeepTheCallersLockLevel) {
  const uint32_t id = KnownNickID(kPlain);
  // The levels are 0 for no lock, 1 for shared and 2 for exclusive. The fix needs to write in each
  // case, yet must hand back the level it was called with, which GetLock confirms.
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    if (level == 1) ASSERT_EQ(SetLock(), 0);
    if (level == 2) ASSERT_EQ(SetLockExclusive(), 0);
    EXPECT_EQ(FixEntryPartitionID(id, kSchemaPartitionID), 0);
    EXPECT_EQ(GetLock(), level);
    if (level != 0) ClrLock();
  }
  // The lock variable is set by hand with no real lock behind it, so it is also reset by hand and
  // not through ClrLock.
  lock = 3;  // a level no fix knows
  EXPECT_EQ(FixEntryClassID(id, kAttributeDefinitionClass), DS_ERR_INVALID);
  lock = 0;
  // A definition value that cannot be read.
  const uint32_t bare =
      AddDefinition(u"siteBare", kUserDefinition, kEntryPresent, std::vector<uint8_t>(20, 7));
  EXPECT_EQ(FixEntryValueFlags(bare, 0), ACCESS_ERR_VALUE_NO_DATA);
  // Mode 0 clears the class flag when the dirty cache flag is clear; mode 1
  // leaves it.
  AttrDefValue v = Value(id);
  v.flags |= kDefFlagClass;
  // The flag is planted once and serves both modes: mode 1 runs first and must leave it, so that
  // mode 0 still finds it to clear. Reversed, the mode 1 check would have nothing to look at.
  ASSERT_EQ(Plant(id, [&](NBEntryH& e) { return SetValue(e, Bytes(v)); }), 0);
  EXPECT_EQ(FixEntryValueFlags(id, 1), 0);
  EXPECT_NE(Value(id).flags & kDefFlagClass, 0u);
  EXPECT_EQ(FixEntryValueFlags(id, 0), 0);
  EXPECT_EQ(Value(id).flags & kDefFlagClass, 0u);
  EXPECT_TRUE(Has(mail().Take(kClient), 1388, Text(1393)));
}

TEST_F(SchemaCheck, RuleMembersByKind) {
  const uint32_t attr = KnownNickID(kPlain);
  const uint32_t cls = KnownNickID(163);
  // A result of 0 means the ID fits the rule and -1 that it does not: the class fits rules 0 and
  // 1, the attribute rules 2 and 4. Rules 5 and -1 lie just outside the range 0 to 4 and give
  // -702. An ID with no entry gives -601, but 0 and 0xFFFFFFFF give a plain -1.
  struct Case {
    uint32_t id;
    int rule;
    int result;
  } cases[] = {{cls, 0, 0},     {cls, 1, 0},          {cls, 3, -1},     {attr, 2, 0},
               {attr, 4, 0},    {attr, 1, -1},        {0, 3, -1},       {0xFFFFFFFFu, 0, -1},
               {attr, 5, -702}, {attr, -1, -702},     {KnownNickID(5), 3, -1},
               {0x00FFFFF0u, 3, -601}};
  for (const Case& c : cases)
    EXPECT_EQ(ShouldRuleIDBeInRuleList(c.id, c.rule), c.result) << std::hex << c.id << " " << c.rule;
}

TEST(PurgedList, GrowsInBlocksAndEndsWithAPair) {
  uint32_t* list = nullptr;
  // An ID of 0xFFFFFFFF would look like the end mark, so it is skipped: the call succeeds and the
  // list is not even allocated.
  EXPECT_EQ(AddClassToList(0xFFFFFFFFu, 5, &list), 0u);
  EXPECT_EQ(list, nullptr);
  // Forty pairs fill slots 0 to 79, which puts the end pair at 80 and 81. The pointer is passed by
  // address because adding may move the list.
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(AddClassToList(100 + i, 200 + i, &list), 0u);
  for (uint32_t i = 0; i < 40; ++i) {
    EXPECT_EQ(list[2 * i], 100 + i);
    EXPECT_EQ(list[2 * i + 1], 200 + i);
  }
  EXPECT_EQ(list[80], 0xFFFFFFFFu);
  EXPECT_EQ(list[81], 0xFFFFFFFFu);
  // This list is released with std::free, while the ID lists from GatherSchemaList and
  // GetContainerList go to DMFree.
  std::free(list);
}

// The print-manager changes: once per tool load on a root server, never on
// another.
TEST_F(SchemaCheck, PrintManagerChangesOncePerLoad) {
  auto mandatory = [] {
    EXPECT_EQ(SetLock(), 0);
    SchemaH cls;
    EXPECT_EQ(cls.useNN(163), 0);
    int held = cls.isIDInRule(RULE_MANDATORY, KnownNickID(162), true);
    cls.unuse();
    ClrLock();
    return held;
  };
  // SetUp restored the class, so attribute 162 must be mandatory at the start; otherwise its later
  // absence would prove nothing.
  ASSERT_EQ(mandatory(), 1);
  const uint32_t type = SetRootType(2);
  Start(0);
  EXPECT_EQ(CheckSchema(), 0);
  // A run on a non-root replica must not use up the one application per load: the flag stays 0, so
  // the later run on the root still makes the change.
  EXPECT_EQ(PrintManagerFlag, 0);
  EXPECT_EQ(mandatory(), 1);
  SetRootType(type);
  Start(0);
  EXPECT_EQ(CheckSchema(), 0);
  EXPECT_EQ(PrintManagerFlag, 1);
  EXPECT_EQ(mandatory(), 0);
  Start(0);
  EXPECT_EQ(CheckSchema(), 1);  // applied already in this load
}

// Whether the class's own rule holds the ID, from its stored value.
bool RuleHolds(uint32_t classID, unsigned rule, uint32_t id) {
  // The value is copied out under the lock and parsed after it is released. The rule's IDs lie
  // inside a byte buffer without guaranteed alignment, hence the memcpy for each one. A rule that
  // cannot be located counts as not holding the ID.
  EXPECT_EQ(SetLock(), 0);
  std::vector<uint8_t> value;
  EXPECT_EQ(ReadDefinitionValue(classID, &value), 0);
  ClrLock();
  const uint32_t* ids = nullptr;
  uint32_t count = 0;
  if (ClassDefRule(value.data(), value.size(), rule, &ids, &count) != 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t x = 0;
    std::memcpy(&x, ids + i, 4);
    if (x == id) return true;
  }
  return false;
}

TEST_F(SchemaCheck, AuditFileObjectContainsEveryContainerClass) {
  unsigned int* containers = nullptr;
  ASSERT_EQ(GatherSchemaList(&containers), 0);
  ASSERT_NE(containers, nullptr);
  const uint32_t audit = KnownNickID(164);
  // Records what the update will have to add. It must not be empty, or the test would pass without
  // any work done, and afterwards exactly these IDs are removed again.
  std::vector<uint32_t> lacking;
  for (const unsigned int* c = containers; *c != 0xFFFFFFFFu; ++c)
    if (!RuleHolds(audit, RULE_CONTAINMENT, *c)) lacking.push_back(*c);
  ASSERT_FALSE(lacking.empty());
  // A class that is no container stays out.
  const uint32_t plainClass = KnownNickID(163);
  ASSERT_FALSE(IsInIDList(plainClass, containers));
  UpdateAuditFileObject();
  for (const unsigned int* c = containers; *c != 0xFFFFFFFFu; ++c)
    EXPECT_TRUE(RuleHolds(audit, RULE_CONTAINMENT, *c)) << std::hex << *c;
  EXPECT_FALSE(RuleHolds(audit, RULE_CONTAINMENT, plainClass));
  for (uint32_t id : lacking) EXPECT_EQ(RemoveIDFromRule(audit, RULE_CONTAINMENT, id), 0);
  DMFree(containers);
}

// The containment walk, on a root server only: a container class that
// lost the domain class gets it back.
TEST_F(SchemaCheck, CircularContainmentGivesContainersTheDomain) {
  const uint32_t domain = KnownNickID(200);
  const uint32_t unit = KnownNickID(134);  // contains itself and other containers
  // Remembered before the removal, because the snapshot further down is taken after it and would
  // show the unit without the domain in either case.
  const bool unitHad = RuleHolds(unit, RULE_CONTAINMENT, domain);
  ASSERT_GE(RemoveIDFromRule(unit, RULE_CONTAINMENT, domain), 0);
  ASSERT_FALSE(RuleHolds(unit, RULE_CONTAINMENT, domain));
  // What the walk will change, to give it back after: the other tests
  // share the store.
  unsigned int* listed = nullptr;
  ASSERT_EQ(SetLock(), 0);
  ASSERT_EQ(GetContainerList(&listed), 0);
  ClrLock();
  // The list names containers that still need the change: the unit is on it while it lacks the
  // domain and must be gone from it after the walk.
  ASSERT_TRUE(IsInIDList(unit, listed));
  struct Before {
    uint32_t id;
    bool domain, nothing;
  };
  std::vector<Before> before;
  for (const unsigned int* id = listed; *id != kNoID; ++id)
    before.push_back({*id, RuleHolds(*id, RULE_CONTAINMENT, domain),
                      RuleHolds(*id, RULE_CONTAINMENT, kReservedClassB)});
  DMFree(listed);
  // Compared again after both walks, together with the lock level, to show that the walk balances
  // what it takes on the refused path and on the working one.
  const int32_t busy = Busy;
  const uint32_t type = SetRootType(2);
  AddCircularContainment();
  EXPECT_FALSE(RuleHolds(unit, RULE_CONTAINMENT, domain));
  SetRootType(type);
  AddCircularContainment();
  EXPECT_TRUE(RuleHolds(unit, RULE_CONTAINMENT, domain));
  EXPECT_TRUE(RuleHolds(unit, RULE_CONTAINMENT, unit));
  EXPECT_EQ(TotalErrors(), 0);
  EXPECT_EQ(ChkLock(), 0);
  EXPECT_EQ(Busy, busy);
  unsigned int* left = nullptr;
  ASSERT_EQ(SetLock(), 0);
  EXPECT_EQ(GetContainerList(&left), 0);
  EXPECT_FALSE(IsInIDList(unit, left));
  DMFree(left);
  ClrLock();
  for (const Before& b : before) {
    // The domain is taken away where the walk added it. The unit is the exception: if it had the
    // domain originally, unitHad is true, the condition is false and the added ID stays as the
    // restoration.
    if (!b.domain && !(b.id == unit && unitHad)) EXPECT_GE(RemoveIDFromRule(b.id, RULE_CONTAINMENT, domain), 0);
    if (!b.nothing) EXPECT_GE(RemoveIDFromRule(b.id, RULE_CONTAINMENT, kReservedClassB), 0);
  }
}

// Rule validation: an ID that does not belong in a rule is dropped and the
// class rewritten; an auxiliary class also loses Top, and keeps losing it
// through the rewrite.
TEST_F(SchemaCheck, RuleValidationDropsWhatDoesNotBelong) {
  const uint32_t cls = KnownNickID(163), top = KnownNickID(143), stray = KnownNickID(kPlain);
  const uint32_t mandatory = KnownNickID(162);
  for (bool auxiliary : {false, true}) {
    SCOPED_TRACE(auxiliary);
    // An attribute ID has no place in a containment rule, which lists classes, so validation must
    // drop it while leaving the valid mandatory attribute in place.
    ASSERT_GE(AddIDToRule(cls, RULE_CONTAINMENT, stray), 0);
    ASSERT_TRUE(RuleHolds(cls, RULE_CONTAINMENT, stray));
    if (auxiliary) ASSERT_GE(ChangeClassFlags(cls, SF_AUXILIARY, kClassSetFlags), 0);
    // Validation is entered on the shared lock although it has to rewrite the class, so it must
    // change the lock level itself and return to level 1.
    ASSERT_EQ(SetLock(), 0);
    EXPECT_EQ(ValidateRuleIDsWithTS(cls), 0);
    EXPECT_EQ(GetLock(), 1);  // back on the shared lock
    ClrLock();
    EXPECT_FALSE(RuleHolds(cls, RULE_CONTAINMENT, stray));
    EXPECT_TRUE(RuleHolds(cls, RULE_MANDATORY, mandatory));
    EXPECT_EQ(RuleHolds(cls, RULE_SUPER_CLASSES, top), !auxiliary);
  }
  // The second pass leaves the class marked auxiliary and without Top; both are put back here for
  // the tests that follow.
  ASSERT_GE(ChangeClassFlags(cls, SF_AUXILIARY, kClassClearFlags), 0);
  ASSERT_GE(AddIDToRule(cls, RULE_SUPER_CLASSES, top), 0);
}

// The engine with this tool's hooks: no progress lines, and a cancelled
// table loop ends after its current row with the cancel status.
TEST_F(SchemaCheck, EngineRunsQuietAndStopsOnCancel) {
  const EngineHooks hooks = CurrentEngineHooks();
  EXPECT_EQ(hooks.quitStatus, kErrCancelled);
  EXPECT_FALSE(hooks.progress);
  EXPECT_TRUE(hooks.nameBaseAtWrite);
  EXPECT_TRUE(hooks.repointAfterWrite);
  // Rows that change the schema show no lines here.
  int changed = 0;
  // Applies the print-manager table directly, without CheckSchema and its once-per-load flag. One
  // change is expected because SetUp restored the class, and TearDown restores it again.
  EXPECT_EQ(ModifyClassDefinitions(printManagerClassTable, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(mail().Take(kClient).empty());
  // The abort request must come back from both table loops as the hooks' quitStatus, not as
  // success or some other error. It is withdrawn at the end so that later work is not cancelled.
  mnlSetAbortOperation(1);
  EXPECT_EQ(ModifyAttributeDefs(attrTable, &changed), kErrCancelled);
  EXPECT_EQ(ModifyClassDefinitions(cTable, &changed), kErrCancelled);
  mnlSetAbortOperation(0);
}

}  // namespace
}  // namespace mendtest
