// The schema update against the real agent, on a store whose schema is at
// an old level: definitions of the change tables with old flags, syntaxes,
// limits and identifiers, some missing. The update brings them to the
// current level; a second run changes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/dib.h"
#include "agentaccess/schema.h"
#include "schemaengine/engine.h"
#include "tree/agent.h"
#include "tree/oid.h"
#include "tree/paramstore.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "treestore/status.h"
#include "treestore/values.h"
#include "tree/unitext.h"

namespace {

namespace ts = treestore;

// One line the engine sent through the access output. The tests compare the number and this one
// argument, since the message text itself is not passed to Xmit.
struct Msg {
  int number;
  long arg;  // the first number argument (an ID or a status), 0 for none
};
std::vector<Msg> messages;

// Stands in for the tool's message output. It walks the type string one letter per argument: U
// takes a pointer to UTF-16 text, any other letter is read as an int. Each argument has to be
// fetched, even an ignored one, because va_arg can only step forward.
void Xmit(int message, const char* types, ...) {
  long arg = 0;
  va_list ap;
  va_start(ap, types);
  for (const char* t = types; *t; ++t) {
    if (*t == 'U') {
      (void)va_arg(ap, const unsigned short*);
    } else {
      // Only a number in first position is kept. A line that begins with a text records arg 0,
      // even when a number follows it.
      long v = va_arg(ap, int);
      if (t == types) arg = v;
    }
  }
  va_end(ap);
  messages.push_back({message, arg});
}
// Debug output is dropped, so only Xmit lines can end up in the recorded messages.
void Debug(const char*, const char*, ...) {}

// Slot 60 counted: the agent's table is copied with the call wrapped.
int schemaChangedCalls = 0;
// The agent's own function, saved in SetUp before the slot is replaced; the counting wrapper calls
// through it.
int (*realSchemaChanged)() = nullptr;
// Counts before forwarding, so a call the agent refuses is counted too, and the agent's status
// goes back to the engine unchanged.
int CountedSchemaChanged() {
  ++schemaChangedCalls;
  return realSchemaChanged();
}
// Static storage, because CIA points at this copy for the length of a test. The agent's own table
// is remembered beside it so that TearDown can put it back.
CIAStructure wrapped;
CIAStructure* agentTable = nullptr;

// Runs once for the whole program, before the first fixture: the module handle and schemaInit are
// shared by all tests, while store and agent are set up per test.
struct Started : ::testing::Environment {
  void SetUp() override {
    Pmx_ModHandle_t* module = nullptr;
    ASSERT_EQ(0, Pmx_ModGetHandle("treecore", &module));
    ASSERT_EQ(0, schemaInit(module, nullptr));
  }
  void TearDown() override { schemaExit(); }
};
// The variable exists only so that the registration runs during static initialization, before the
// tests start. The test framework owns the object and deletes it.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Started);

// Encodes a dotted identifier into a zero-filled buffer of the full DS_OID_SIZE, so callers can
// copy the whole size and the bytes after a short identifier are zero.
std::vector<uint8_t> Oid(const char* text) {
  std::vector<uint8_t> b(DS_OID_SIZE);
  EXPECT_EQ(DSEncodeASN1oid(text, b.data()), 0) << text;
  return b;
}

// Builds a fresh store per test, ages its schema, then opens the real agent on it. A derived
// fixture changes the agent through Settings() or the store through Plant(); both act before the
// open. Tests then call the engine and read results back through the access layer, not through the
// store.
class EngineTest : public ::testing::Test {
 protected:
  // Settings of the agent read at its open.
  virtual std::vector<std::pair<const char*, const char*>> Settings() { return {}; }
  // A change to the store before the agent opens it.
  virtual void Plant(ts::Store&) {}

  // The order matters: the store is written and closed, the parameters are set, the agent is
  // opened and its lock acquired, and only then is its function table wrapped. The ASSERTs end
  // SetUp at the first failure, and the test body is then skipped.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "schemaengine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::string data = root_ + "/data";
    {
      // Both objects live only in this block. The store is declared last and so destroyed first,
      // then the directory, and both are gone before the agent opens the same path.
      std::unique_ptr<ts::DataDir> dir;
      ASSERT_EQ(ts::DataDir::open(data, true, &dir), ts::kOk);
      std::unique_ptr<ts::Store> s;
      ts::StoreOptions o;
      o.create = true;
      ASSERT_EQ(ts::Store::open(*dir, "", o, &s), ts::kOk);
      // Seeding comes first because OldSchema looks up seeded definitions by name; Plant runs last
      // and sees the finished old level.
      ASSERT_EQ(ts::SeedSchema(*s), ts::kOk);
      OldSchema(*s);
      Plant(*s);
    }
    for (auto& [name, value] : Settings()) ASSERT_EQ(TreeParamSet(name, value), 0);
    ASSERT_EQ(TreeParamSet("q7r.agent.datadir", data.c_str()), 0);
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
    ASSERT_EQ(0, orqAcquireLock());
    ASSERT_NE(nullptr, CIA);
    agentTable = CIA;
    // The whole table is copied and one slot replaced, so every other call still reaches the agent
    // directly.
    wrapped = *CIA;
    realSchemaChanged = CIA->schemaChanged;
    wrapped.schemaChanged = CountedSchemaChanged;
    CIA = &wrapped;
    // Reset after the open, so the tests see only the calls and lines they cause themselves.
    schemaChangedCalls = 0;
    messages.clear();
    SetAccessOutput(Xmit, Debug);
  }

  void TearDown() override {
    // The hooks are global to the process. Tests that install their own do not restore them, so
    // the default set is put back here.
    SetEngineHooks(SchemaToolHooks());
    SetAccessOutput(nullptr, nullptr);
    // A test that stopped halfway may still hold a transaction or the lock. The transaction is
    // ended first, while the lock it ran under is still held.
    if (WeAreTransacting) AbortTransaction();
    if (ChkLock()) ClrLock();
    ClrBusy();
    // The agent gets its own table back before it is closed, so closing does not run through the
    // wrapper.
    CIA = agentTable;
    DDSCloseLocalAgent();
    TheDIB.exit();
    orqReleaseLock();
    // Settings() is asked a second time, so an override has to name the same parameters on each
    // call.
    for (auto& [name, value] : Settings()) TreeParamSet(name, nullptr);
    TreeParamSet("q7r.agent.datadir", nullptr);
    // With an error code the removal reports failure instead of throwing, so a leftover directory
    // does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Creates a definition directly in the store, before the agent runs, and returns the ID the
  // store gave it. Nickname -1, limits 0 and a null identifier are the defaults most old
  // definitions use.
  uint32_t Attr(ts::Store& s, const char16_t* name, uint32_t flags, uint32_t syntax,
                int32_t nick = -1, const char* oid = nullptr, uint32_t lower = 0,
                uint32_t upper = 0) {
    ts::AttributeDef d;
    d.name = name;
    d.flags = flags;
    d.syntax = syntax;
    d.nickname = nick;
    d.lower = lower;
    d.upper = upper;
    if (oid) std::memcpy(d.oid.data(), Oid(oid).data(), DS_OID_SIZE);
    // The failure label is made of the first three UTF-16 units of the name, so a name must have
    // at least three.
    EXPECT_EQ(ts::Schema(s).createAttribute(&d), ts::kOk) << std::string(name, name + 3);
    return d.id;
  }
  // The rule lists hold IDs, so the superclasses, containers and attributes a class refers to must
  // be created or found first. The rules without a parameter here stay empty.
  uint32_t Class(ts::Store& s, const char16_t* name, uint32_t flags,
                 std::vector<uint32_t> supers = {}, std::vector<uint32_t> containment = {},
                 std::vector<uint32_t> mandatory = {}, int32_t nick = -1,
                 const char* oid = nullptr) {
    ts::ClassDef d;
    d.name = name;
    d.flags = flags;
    d.nickname = nick;
    d.rules[ts::kRuleSuper] = std::move(supers);
    d.rules[ts::kRuleContainment] = std::move(containment);
    d.rules[ts::kRuleMandatory] = std::move(mandatory);
    if (oid) std::memcpy(d.oid.data(), Oid(oid).data(), DS_OID_SIZE);
    EXPECT_EQ(ts::Schema(s).createClass(&d), ts::kOk);
    return d.id;
  }
  static uint32_t Find(ts::Store& s, bool isClass, const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(ts::Schema(s).findByName(isClass, name, &id), ts::kOk);
    return id;
  }
  // A definition's nickname is kept in the subordinateCount field of its entry. The record is
  // read, changed in that field and written back, so the rest of the entry is preserved.
  static void Nickname(ts::Store& s, uint32_t id, uint32_t nick) {
    ts::EntryRecord e;
    ASSERT_EQ(ts::Entries(s).get(id, &e), ts::kOk);
    e.subordinateCount = nick;
    ASSERT_EQ(ts::Entries(s).update(e), ts::kOk);
  }

  // The old level: a master replica of the root, and the tables'
  // definitions as an older agent left them.
  void OldSchema(ts::Store& s) {
    // Partition and root entry refer to each other. The partition is inserted without a root, the
    // entry is created in partition 4, and the partition is then updated with the entry's new ID.
    ts::PartitionRecord p;
    p.id = 4;
    p.type = 0;
    ASSERT_EQ(ts::Partitions(s).insert(&p), ts::kOk);
    ts::EntryRecord org;
    org.rdn = u"O=org";
    org.classId = ts::kClassSchemaContainer;
    org.flags = ts::kEntryPresent;
    org.partition = 4;
    ASSERT_EQ(ts::Entries(s).insertChild(s.topId(), &org), ts::kOk);
    p.root = org.id;
    ASSERT_EQ(ts::Partitions(s).update(p), ts::kOk);
    // The reference is stored on the pseudo server entry as the four raw bytes of the root entry's
    // ID, in the machine's own byte order.
    ts::ValueRecord ref;
    ref.entry = s.pseudoServerId();
    ref.attr = ts::kAttrRootReference;
    ref.data.resize(4);
    std::memcpy(ref.data.data(), &org.id, 4);
    ASSERT_EQ(ts::Values(s).insert(&ref), ts::kOk);

    top_ = Find(s, true, u"Top");
    // Top and Organization come from the seed, so their nicknames are written in afterwards;
    // Country below gets its nickname at creation.
    Nickname(s, top_, 143);
    organization_ = Find(s, true, u"Organization");
    Nickname(s, organization_, 131);

    userCert_ = Attr(s, u"userCertificate", 0, 9);
    // Already holds the flag that userCertificate lacks. The pair gives one definition the update
    // must write and one it must leave alone, without a message line.
    caCert_ = Attr(s, u"cACertificate", SF_PUBLIC_READ, 9);
    mailMember_ = Attr(s, u"NSCP:mgrpRFC822mailmember", 0, 2);
    // The seeded definition, hidden as an older agent left it.
    obituary_ = Find(s, false, u"Obituary");
    // Read first and written back whole, so only the flag word differs from the seed. It is
    // assigned, not combined: SF_HIDDEN is the single flag left.
    ts::AttributeDef obit;
    ASSERT_EQ(ts::Schema(s).readAttribute(obituary_, &obit), ts::kOk);
    obit.flags = SF_HIDDEN;
    ASSERT_EQ(ts::Schema(s).updateAttribute(obit), ts::kOk);
    Nickname(s, obituary_, 147);
    house_ = Attr(s, u"houseIdentifier", 0, 3);
    ldapGroup_ = Attr(s, u"LDAP Group", 0, 1, -1, "1.2.3.4");
    // Exists before the update although the add table has a row of the same name. This lets the
    // tests tell merging with an add row apart from the separate syntax row, which takes it from 2
    // to 3.
    modifiers_ = Attr(s, u"modifiersName", SF_SINGLE_VALUED, 2);
    volume_ = Attr(s, u"Database Volume Name", 0, 3);

    loginProps_ = Class(s, u"axdLoginProperties", SF_CLASS | SF_AUXILIARY);
    // The old level has "domain" as a bare container: the seeded one goes.
    ASSERT_EQ(ts::Schema(s).remove(Find(s, true, u"domain")), ts::kOk);
    domain_ = Class(s, u"domain", SF_CONTAINER, {top_});
    // Organization in the containment is there to be taken out again by the update.
    country_ = Class(s, u"Country", SF_CONTAINER, {top_}, {organization_}, {}, 125);
    // The volume attribute starts as mandatory; the update moves it to the optional rule, which
    // the tests check from both sides.
    qelp_ = Class(s, u"QELP Manager", 0, {top_}, {}, {volume_});
    ldapServer_ = Class(s, u"LDAP Server", 0, {top_}, {}, {}, -1, "1.2.3.5");
    partition_ = Find(s, true, u"Partition");
    ycp_ = Find(s, true, u"YCP Server");
  }

  // Plain copies of a definition's values, so a test can compare them after the handle and the
  // lock are gone.
  struct AttrState {
    uint32_t flags, syntax, lower, upper;
    std::string oid;
  };
  // Takes and releases the lock itself. It works on any definition ID, so the tests also use it
  // for the flags and identifiers of classes.
  AttrState ReadAttr(uint32_t id) {
    AttrState a{};
    EXPECT_EQ(SetLock(), 0);
    SchemaH d;
    EXPECT_EQ(d.use(id), 0);
    a.flags = d.flags();
    a.syntax = d.syntax();
    a.lower = d.lower();
    a.upper = d.upper();
    unsigned char enc[kOIDBytes] = {0};
    EXPECT_EQ(d.getOID(enc), 0);
    char text[258] = {0};
    EXPECT_EQ(DSDecodeASN1oid(enc, text, sizeof text), 0);
    a.oid = text;
    ClrLock();
    return a;
  }
  // Returns 0 when the name cannot be used, whatever the status was; the tests take 0 as "not
  // defined".
  uint32_t Lookup(bool isClass, const char16_t* name) {
    EXPECT_EQ(SetLock(), 0);
    SchemaH d;
    uint32_t id = d.use(isClass, reinterpret_cast<const unsigned short*>(name)) ? 0 : d.id();
    ClrLock();
    return id;
  }
  // Only the answer 1 counts as membership. A failing status therefore reads as "not in the rule",
  // which matters where a test expects false.
  bool InRule(uint32_t classID, RULE_TYPE rule, uint32_t member) {
    EXPECT_EQ(SetLock(), 0);
    SchemaH d;
    EXPECT_EQ(d.use(classID), 0);
    bool in = d.isIDInRule(rule, member, true) == 1;
    ClrLock();
    return in;
  }
  // The numbers in the order sent, so tests can check the last line or a whole sequence.
  std::vector<int> Numbers() const {
    std::vector<int> n;
    for (const Msg& m : messages) n.push_back(m.number);
    return n;
  }
  // Counts the lines with this number and first argument: 1 shows that a change was reported once,
  // 0 that it was not reported.
  int Shown(int number, long arg) const {
    int n = 0;
    for (const Msg& m : messages) n += m.number == number && m.arg == arg;
    return n;
  }

  std::string root_;
  uint32_t top_ = 0, organization_ = 0, userCert_ = 0, caCert_ = 0, mailMember_ = 0,
           obituary_ = 0, house_ = 0, ldapGroup_ = 0, modifiers_ = 0, volume_ = 0,
           loginProps_ = 0, domain_ = 0, country_ = 0, qelp_ = 0, ldapServer_ = 0,
           partition_ = 0, ycp_ = 0;
};

TEST_F(EngineTest, OldLevelIsBroughtToTheCurrentLevelAndARerunChangesNothing) {
  ASSERT_EQ(GlobalSchemaUpdate(), 0);
  EXPECT_EQ(Numbers().back(), 156);
  // The agent is told once for the whole update, not once per changed row.
  EXPECT_EQ(schemaChangedCalls, 1);

  // The two masks allow for other bits: every bit of flagsSet must be present and none of
  // flagsClear, while bits in neither are not checked.
  struct Want {
    const char* what;
    uint32_t id;
    uint32_t flagsSet, flagsClear, syntax;
  };
  const Want attrs[] = {
      {"public read", userCert_, SF_PUBLIC_READ, 0, 9},
      {"already public read", caCert_, SF_PUBLIC_READ, 0, 9},
      {"syntax and the string flag", mailMember_, SF_STRING, 0, 3},
      {"sparse required, hidden cleared", obituary_, SF_SPARSE_REQUIRED, SF_HIDDEN, 9},
      {"limits mark the size", house_, SF_SIZED, 0, 3},
      {"merged with its add row", modifiers_, 0x800B40, 0, 3},
  };
  for (const Want& w : attrs) {
    SCOPED_TRACE(w.what);
    AttrState a = ReadAttr(w.id);
    EXPECT_EQ(a.flags & w.flagsSet, w.flagsSet);
    EXPECT_EQ(a.flags & w.flagsClear, 0u);
    EXPECT_EQ(a.syntax, w.syntax);
  }
  // The definition was created with limits 0 and 0, so both values come from the update.
  AttrState house = ReadAttr(house_);
  EXPECT_EQ(house.lower, 1u);
  EXPECT_EQ(house.upper, 32768u);
  EXPECT_EQ(ReadAttr(ldapGroup_).oid, "2.16.840.1.187001.1.27.4.2");

  // Every add row's attribute exists with its flags, syntax and identifier.
  for (const ATTRADD* r = aAddTable; r->nickname != -1; ++r) {
    uint32_t id = Lookup(false, r->name);
    ASSERT_NE(id, 0u);
    AttrState a = ReadAttr(id);
    // Flags are compared as a subset, because a definition that existed before, such as
    // modifiersName, may keep further bits. Syntax and identifier must match the row exactly.
    EXPECT_EQ(a.flags & r->flags, r->flags);
    EXPECT_EQ(a.syntax, r->syntax);
    EXPECT_EQ(a.oid, r->oid);
  }

  // Classes: the two new ones and the rule changes that use them.
  uint32_t container = Lookup(true, u"axdContainerLoginProperties");
  // These definitions are created by the update, so their IDs are known only by looking up the
  // names afterwards.
  uint32_t boundary = Lookup(true, u"federationBoundary");
  uint32_t creators = Lookup(false, u"creatorsName");
  ASSERT_NE(container, 0u);
  ASSERT_NE(boundary, 0u);
  EXPECT_TRUE(InRule(container, RULE_SUPER_CLASSES, top_));
  EXPECT_TRUE(InRule(boundary, RULE_MANDATORY, Lookup(false, u"federationBoundaryType")));
  EXPECT_TRUE(InRule(domain_, RULE_SUPER_CLASSES, loginProps_));
  EXPECT_TRUE(InRule(domain_, RULE_SUPER_CLASSES, container));
  EXPECT_TRUE(InRule(organization_, RULE_SUPER_CLASSES, container));
  EXPECT_FALSE(InRule(partition_, RULE_SUPER_CLASSES, top_));
  EXPECT_FALSE(InRule(country_, RULE_CONTAINMENT, organization_));
  EXPECT_TRUE(InRule(top_, RULE_OPTIONAL, creators));
  EXPECT_TRUE(InRule(top_, RULE_OPTIONAL, modifiers_));
  // Both checks are needed: the attribute must leave the mandatory rule and must not be lost on
  // the way to the optional one.
  EXPECT_FALSE(InRule(qelp_, RULE_MANDATORY, volume_));
  EXPECT_TRUE(InRule(qelp_, RULE_OPTIONAL, volume_));
  EXPECT_EQ(ReadAttr(ldapServer_).oid, "2.16.840.1.187001.1.27.6.1");
  EXPECT_EQ(ReadAttr(ycp_).flags & SF_SPARSE_OPERATIONAL, SF_SPARSE_OPERATIONAL);

  // Rows 30 and 31 change one attribute: one line. Row 28 creates
  // "creatorsName" with syntax 3, so row 59 finds nothing to do.
  EXPECT_EQ(Shown(21, house_), 1);
  EXPECT_EQ(Shown(21, creators), 1);
  EXPECT_EQ(Shown(21, caCert_), 0);
  EXPECT_EQ(Shown(22, domain_), 1);

  // The lines are cleared but the call counter is not. A count still at 1 after the second run
  // shows that a run without changes does not call the agent's slot again.
  messages.clear();
  ASSERT_EQ(GlobalSchemaUpdate(), 0);
  EXPECT_EQ(Numbers(), std::vector<int>{156});
  EXPECT_EQ(schemaChangedCalls, 1);
}

// Each refusal of a write stands on its own, leaves the definition as it was
// and releases the lock; a lookup failure does too.
TEST_F(EngineTest, RefusalsWriteNothingAndReleaseTheLock) {
  // An ID no definition has, used to make the lookup fail with -601.
  const uint32_t kMissing = 0x7FFFFFF0u;
  // Result 1 means nothing to do, negative values are refusals. The cases rely on the old level:
  // userCertificate has syntax 9, so setting 9 gives 1, and domain already has SF_CONTAINER and
  // Top as superclass, so adding either gives 1.
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"flags row on another field",
       [&] { return ChangeAttrFlags(userCert_, kFieldSyntax, SF_PUBLIC_READ, kAttrSetFlags); },
       -641},
      {"flags row with another operation",
       [&] { return ChangeAttrFlags(userCert_, kFieldFlags, SF_PUBLIC_READ, kAttrSyntax); }, -641},
      {"syntax row on another field",
       [&] { return ChangeAttrSyntax(userCert_, kFieldFlags, 3, kAttrSyntax); }, -641},
      {"syntax 0", [&] { return ChangeAttrSyntax(userCert_, kFieldSyntax, 0, kAttrSyntax); }, -641},
      {"syntax 30", [&] { return ChangeAttrSyntax(userCert_, kFieldSyntax, 30, kAttrSyntax); },
       -641},
      {"syntax already set",
       [&] { return ChangeAttrSyntax(userCert_, kFieldSyntax, 9, kAttrSyntax); }, 1},
      {"limit row on another field", [&] { return ChangeAttrLimits(kFieldOID, 5, userCert_); },
       -641},
      {"identifier without text", [&] { return CheckAndUpdateOID(0, nullptr, userCert_); }, -702},
      {"identifier of a third kind", [&] { return CheckAndUpdateOID(2, "1.2.3", userCert_); },
       -641},
      {"identifier that is no identifier",
       [&] { return CheckAndUpdateOID(0, "not.an.oid", userCert_); }, -641},
      {"class flags with another operation",
       [&] { return ChangeClassFlags(domain_, SF_CONTAINER, kClassAdd); }, -641},
      {"class flags already set",
       [&] { return ChangeClassFlags(domain_, SF_CONTAINER, kClassSetFlags); }, 1},
      {"rule 5 added to", [&] { return AddIDToRule(domain_, RULE_TYPE(5), top_); }, -702},
      {"member -1 added", [&] { return AddIDToRule(domain_, RULE_SUPER_CLASSES, 0xFFFFFFFFu); },
       -702},
      {"class -1 added to", [&] { return AddIDToRule(0xFFFFFFFFu, RULE_SUPER_CLASSES, top_); },
       -702},
      {"rule 5 removed from", [&] { return RemoveIDFromRule(domain_, RULE_TYPE(5), top_); }, -702},
      {"member already there", [&] { return AddIDToRule(domain_, RULE_SUPER_CLASSES, top_); }, 1},
      {"member not there", [&] { return RemoveIDFromRule(domain_, RULE_OPTIONAL, top_); }, 1},
      {"missing attribute",
       [&] { return ChangeAttrFlags(kMissing, kFieldFlags, SF_PUBLIC_READ, kAttrSetFlags); },
       -601},
      {"missing class", [&] { return AddIDToRule(kMissing, RULE_SUPER_CLASSES, top_); }, -601},
  };
  const AttrState before = ReadAttr(userCert_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    // Checked after each case, so a lock or transaction left open is reported under the name of
    // the case that caused it.
    EXPECT_EQ(ChkLock(), 0);
    EXPECT_EQ(WeAreTransacting, 0);
  }
  const AttrState after = ReadAttr(userCert_);
  EXPECT_EQ(after.flags, before.flags);
  EXPECT_EQ(after.syntax, before.syntax);
  EXPECT_EQ(after.oid, before.oid);
  EXPECT_TRUE(InRule(domain_, RULE_SUPER_CLASSES, top_));
  // None of the cases wrote anything, so the agent must not have been told of a change.
  EXPECT_EQ(schemaChangedCalls, 0);
}

// A set row is present only when all its bits are; a clear row clears
// whatever of its bits is there.
TEST_F(EngineTest, FlagRowsWithBitsPartlyPresent) {
  const uint32_t both = SF_PUBLIC_READ | SF_SYNC_IMMEDIATE;
  // The steps build on each other and must keep their order. With one of two bits present the set
  // row writes and returns 0, and its repeat returns 1. The clear row then removes both bits with
  // 0, and its repeat returns 1.
  struct Step {
    ATTROP op;
    int result;
    uint32_t bitsAfter;
  } steps[] = {
      {kAttrSetFlags, 0, both},     // cACertificate holds only SF_PUBLIC_READ
      {kAttrSetFlags, 1, both},
      {kAttrClearFlags, 0, 0},
      {kAttrClearFlags, 1, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(ChangeAttrFlags(caCert_, kFieldFlags, both, s.op), s.result) << s.op;
    EXPECT_EQ(ReadAttr(caCert_).flags & both, s.bitsAfter) << s.op;
  }
  // Leaves just one of the two bits set. Clearing both must still write and return 0, where a test
  // for all bits being present would wrongly find nothing to do.
  ASSERT_EQ(ChangeAttrFlags(caCert_, kFieldFlags, SF_SYNC_IMMEDIATE, kAttrSetFlags), 0);
  EXPECT_EQ(ChangeAttrFlags(caCert_, kFieldFlags, both, kAttrClearFlags), 0);
  EXPECT_EQ(ReadAttr(caCert_).flags & both, 0u);
}

// The repair tool's variant: quiet, the name-base transaction opened only
// for a write, the entry re-pointed after a removal. It reaches the same
// level, and a second run changes nothing.
TEST_F(EngineTest, RepairVariantReachesTheSameLevelQuietly) {
  // Starts from the default hooks and replaces only what differs; a quit hook that returns 0 lets
  // the tables run to their end.
  EngineHooks h = SchemaToolHooks();
  h.quit = [] { return 0; };
  h.quitStatus = -750;
  h.progress = false;
  h.nameBaseAtWrite = true;
  h.repointAfterWrite = true;
  SetEngineHooks(h);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Starts at -1, a value neither run may end with, so the check below also proves that the
    // engine wrote the result.
    int changed = -1;
    ASSERT_EQ(ModifyAttributeDefs(attrTable, &changed), 0);
    // The attributes go first, since class rules refer to attributes by ID, among them ones the
    // attribute table has just created.
    ASSERT_EQ(ModifyClassDefinitions(cTable, &changed), 0);
    EXPECT_EQ(changed, run == 0 ? 1 : 0);
    EXPECT_EQ(ChkLock(), 0);
  }
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(ReadAttr(house_).upper, 32768u);
  EXPECT_FALSE(InRule(partition_, RULE_SUPER_CLASSES, top_));
  EXPECT_FALSE(InRule(qelp_, RULE_MANDATORY, volume_));
  EXPECT_TRUE(InRule(domain_, RULE_SUPER_CLASSES, Lookup(true, u"axdContainerLoginProperties")));
}

// A cancel seen after a row stops the table with the cancel status.
int quitChecks = 0;
// The first check compares 0 > 0 and lets the table go on; the second compares 1 > 0 and cancels.
// The counter is global, so the test resets it before use.
int QuitAfterFirstRow() { return quitChecks++ > 0; }

TEST_F(EngineTest, CancelStopsAfterTheCurrentRow) {
  EngineHooks h = SchemaToolHooks();
  h.quit = QuitAfterFirstRow;
  h.quitStatus = -750;
  h.progress = false;
  SetEngineHooks(h);
  quitChecks = 0;
  int changed = 0;
  EXPECT_EQ(ModifyAttributeDefs(attrTable, &changed), -750);
  // The change flag is valid although the call failed: the row written before the cancel stays,
  // and the caller can learn of it.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(ReadAttr(userCert_).flags & SF_PUBLIC_READ, SF_PUBLIC_READ);
  EXPECT_EQ(ReadAttr(mailMember_).syntax, 2u);
  EXPECT_TRUE(messages.empty());
}

// Slot 60 refusing: the rows stand, the update fails with its status.
class SchemaChangedRefusedTest : public EngineTest {
  std::vector<std::pair<const char*, const char*>> Settings() override {
    return {{"q7r.test.agent.schema683", "1"}};
  }
};

TEST_F(SchemaChangedRefusedTest, TheUpdateFailsWithTheAgentsStatus) {
  EXPECT_EQ(GlobalSchemaUpdate(), -683);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().number, 36);
  EXPECT_EQ(messages.back().arg, -683);
  EXPECT_EQ(ReadAttr(userCert_).flags & SF_PUBLIC_READ, SF_PUBLIC_READ);
  EXPECT_EQ(ChkLock(), 0);
}

// With this parameter the agent counts as one that already defines the nicknames of the add rows,
// so the engine leaves them out unless a hook says otherwise.
class KnownNicknamesTest : public EngineTest {
  std::vector<std::pair<const char*, const char*>> Settings() override {
    return {{"q7r.test.agent.nicknames", "248"}};
  }
};

TEST_F(KnownNicknamesTest, AHookThatAllowsAddsOverridesTheCount) {
  EngineHooks h = SchemaToolHooks();
  h.addsAllowed = [] { return 1; };
  SetEngineHooks(h);
  int changed = 0;
  ASSERT_EQ(ModifyAttributeDefs(attrTable, &changed), 0);
  // This attribute comes from an add row, so finding it shows that the hook's answer won over the
  // agent's count.
  EXPECT_NE(Lookup(false, u"federationControl"), 0u);
}

TEST_F(KnownNicknamesTest, AnAgentThatDefinesThemAllSkipsTheAddRows) {
  ASSERT_EQ(GlobalSchemaUpdate(), 0);
  // The name modifiersName is left out of the check because the old level already contains it,
  // whether or not add rows run.
  for (const ATTRADD* r = aAddTable; r->nickname != -1; ++r)
    if (DSunicmp(reinterpret_cast<const unsigned short*>(r->name),
                 reinterpret_cast<const unsigned short*>(u"modifiersName")) != 0)
      EXPECT_EQ(Lookup(false, r->name), 0u);
  EXPECT_EQ(Lookup(true, u"axdContainerLoginProperties"), 0u);
  EXPECT_EQ(Lookup(true, u"federationBoundary"), 0u);
  // The rows that would use the new class are skipped; the others apply.
  EXPECT_FALSE(InRule(organization_, RULE_SUPER_CLASSES, 0));
  // This row needs only a class that the old level already has, so it still applies.
  EXPECT_TRUE(InRule(domain_, RULE_SUPER_CLASSES, loginProps_));
  // Its add row does nothing (no merged flags); its syntax row changes it.
  EXPECT_EQ(ReadAttr(modifiers_).flags & SF_SPARSE_REQUIRED, 0u);
  EXPECT_EQ(ReadAttr(modifiers_).syntax, 3u);
  EXPECT_EQ(Shown(21, modifiers_), 1);
  EXPECT_EQ(schemaChangedCalls, 1);
  EXPECT_EQ(Numbers().back(), 156);
}

// "Obituary" with a definition value that is not present: its flag row
// (row 13) fails after the rows before it were written.
class FailingRowTest : public EngineTest {
  // The value stays in the store but its flags, including the present one, are cleared. The entry
  // and its name remain, so the lookup by name still works while the definition cannot be changed.
  void Plant(ts::Store& s) override {
    ts::ValueRecord v;
    uint32_t id = Find(s, false, u"Obituary");
    ASSERT_EQ(ts::Values(s).firstOf(id, ts::kAttrDefinition, &v), ts::kOk);
    ASSERT_EQ(ts::Values(s).setFlags(v.id, 0), ts::kOk);
  }
};

TEST_F(FailingRowTest, TheTableStopsWithItsLinesAndTheAgentHearsOfEarlierRows) {
  EXPECT_EQ(GlobalSchemaUpdate(), -641);
  std::vector<int> numbers = Numbers();
  // Guards the iterator and index arithmetic below, which reaches four lines back from the end.
  ASSERT_GE(numbers.size(), 4u);
  const std::vector<int> tail(numbers.end() - 4, numbers.end());
  EXPECT_EQ(tail, (std::vector<int>{35, 36, 23, 36}));
  // The first of the four lines names the definition that failed; the three after it carry the
  // status.
  EXPECT_EQ(messages[messages.size() - 4].arg, long(obituary_));
  for (size_t i = messages.size() - 3; i < messages.size(); ++i) EXPECT_EQ(messages[i].arg, -641);
  // Rows before the failing one stand; the rows after it never ran.
  EXPECT_EQ(ReadAttr(userCert_).flags & SF_PUBLIC_READ, SF_PUBLIC_READ);
  EXPECT_EQ(Shown(21, userCert_), 1);
  // The limit rows come after row 13, so the lower limit is still the 0 it was created with.
  EXPECT_EQ(ReadAttr(house_).lower, 0u);
  // The class table is not started once the attribute table has failed.
  EXPECT_EQ(Lookup(true, u"axdContainerLoginProperties"), 0u);
  // The agent is still told once, because the rows written before the failure changed the schema.
  EXPECT_EQ(schemaChangedCalls, 1);
  // No lock or transaction is left behind.
  EXPECT_EQ(ChkLock(), 0);
  EXPECT_EQ(WeAreTransacting, 0);
}

TEST_F(FailingRowTest, TheQuietVariantStillStopsTheTable) {
  EngineHooks h = SchemaToolHooks();
  h.progress = false;
  h.nameBaseAtWrite = true;
  SetEngineHooks(h);
  int changed = 0;
  EXPECT_EQ(ModifyAttributeDefs(attrTable, &changed), -641);
  // As with a cancel, the failing call still reports that earlier rows were written.
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(ReadAttr(house_).lower, 0u);
  EXPECT_EQ(ChkLock(), 0);
  EXPECT_EQ(WeAreTransacting, 0);
}

}  // namespace
