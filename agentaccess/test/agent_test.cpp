// The layer against the real agent on the fixture tree: walks, time stamps,
// definitions, the lock discipline, aborted transactions, database sets and
// damaged definitions.
#include <sys/stat.h>

#include <cstring>

#include <memory>
#include <vector>

#include "agent_fixture.h"
#include "agentaccess/dib.h"
#include "agentaccess/helpers.h"
#include "agentaccess/iterator.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "treestore/damage.h"
#include "treestore/datadir.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"

namespace agenttest {
namespace {

// Appends the closing zero itself, so u"CN=d" becomes five units. The result is writable and must
// outlive the calls that get its data().
std::vector<unsigned short> U16(const char16_t* s) {
  std::vector<unsigned short> out;
  for (; *s; ++s) out.push_back(*s);
  out.push_back(0);
  return out;
}

// A failed read gives "?", which matches no name in the tree, so the caller's comparison fails and
// shows it.
std::u16string Rdn(SMEntryHandle& e) {
  unsigned short buf[kRDNUnits];
  if (e.rdn(buf, kRDNUnits) != 0) return u"?";
  return Text(buf);
}

bool FileExists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

TEST_F(AgentTest, WalksPartitionsEntriesSiblingsAndValues) {
  ASSERT_EQ(0, checkDatabaseOpen());
  // The matching ClrBusy is at the end of the walk; clearing the lock does not end the client
  // registration.
  SetBusy();
  EXPECT_EQ(1, DSAClientCount);
  ASSERT_EQ(0, SetLock());

  NBPartitionH p;
  std::vector<unsigned> parts;
  // The loop stops at any non-zero status, an error included, so the full list below is what
  // proves that the walk reached the end. Partitions 0 to 3 come with the new store and 4 from the
  // fixture.
  for (int st = TheDIB.firstPartition(p); st == 0; st = TheDIB.nextPartition(p))
    parts.push_back(p.id());
  EXPECT_EQ((std::vector<unsigned>{0, 1, 2, 3, 4}), parts);
  ASSERT_EQ(0, p.use(4));
  EXPECT_EQ(org_, p.rootID());

  NBEntryH e;
  std::vector<unsigned> stored;
  for (int st = TheDIB.firstEntry(e); st == 0; st = TheDIB.nextEntry(e)) stored.push_back(e.id());
  // Store order is by ID: the Supervisor's fixed ID comes last.
  EXPECT_EQ((std::vector<unsigned>{org_, a_, b_, c_, 0x01000000u}),
            std::vector<unsigned>(stored.end() - 5, stored.end()));

  // Present children skip CN=b.
  ASSERT_EQ(0, e.presentChild(org_));
  EXPECT_EQ(u"CN=a", Rdn(e));
  ASSERT_EQ(0, e.presentSibling());
  EXPECT_EQ(c_, e.id());
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, e.presentSibling());
  // "CN=c" takes four units and a closing zero, so three cannot hold it. The handle must still be
  // usable after the failed sibling step for this status to appear.
  unsigned short small[3];
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, e.rdn(small, 3));

  // Present values skip the first Description.
  NBValueH v;
  // Without an attribute ID the search lands on the first present value of the entry, which is
  // "two" because "one" was stored with flags 0.
  ASSERT_EQ(0, v.findPresentAttr(a_));
  EXPECT_EQ(description_, v.attrID());
  // The largest unsigned long puts no smaller limit on the bytes asked for; the decoding below
  // reads all v.size() of them.
  auto* two = static_cast<const unsigned char*>(v.data(static_cast<unsigned long>(-1)));
  ASSERT_NE(nullptr, two);
  std::u16string text;
  ASSERT_EQ(0, treestore::DecodeString(two, v.size(), &text));
  EXPECT_EQ(u"two", text);
  ASSERT_EQ(0, v.findPresentAttr(a_, seeAlso_));
  unsigned named = 0;
  EXPECT_EQ(0, v.nbExtractEntryID(treestore::kSynDistName, &named));
  EXPECT_EQ(b_, named);
  EXPECT_EQ(1, v.nbExtractEntryID(treestore::kSynCIString, &named)) << "no ID in a string";
  EXPECT_NE(0, v.nextPresentAttr()) << "See Also is the entry's last attribute";

  // The tree root is named by the pseudo-server's root reference (by its
  // fixed attribute ID up to interface version 98); before version 85 it is
  // the first child of partition 2's root. This server holds a read-write
  // replica of it.
  const uint32_t registered = RegisteredCIAVersion;
  RegisteredCIAVersion = 84;
  NBEntryH topChild;
  ASSERT_EQ(0, topChild.child(top_));
  // Its creation stamp, kept in the handle.
  const TIMESTAMP* created = topChild.creationTime();
  const TIMESTAMP cts = topChild.cts();
  EXPECT_NE(0u, created->seconds);
  EXPECT_EQ(cts.seconds, created->seconds);
  EXPECT_EQ(cts.replicaNum, created->replicaNum);
  EXPECT_EQ(cts.eventID, created->eventID);
  EXPECT_EQ(created, topChild.creationTime());
  EXPECT_EQ(topChild.id(), GetRootID());
  RegisteredCIAVersion = 98;
  EXPECT_EQ(org_, GetRootID());
  EXPECT_EQ(4u, GetRootPartitionID());
  // Starts at -1, so an output that was never written cannot pass for 0 or 1.
  int isRoot = -1;
  ASSERT_EQ(0, IsRootReplica(&isRoot, 0));
  EXPECT_EQ(1, isRoot);
  ASSERT_EQ(0, IsRootReplica(&isRoot, 1));
  EXPECT_EQ(0, isRoot) << "not the master";
  unsigned schemaRoot = 0;
  ASSERT_EQ(0, GetSchemaRootID(&schemaRoot));
  EXPECT_NE(0u, schemaRoot);
  NBPartitionH holder;
  // Add passed partition 0 for CN=c, yet the answer has to be 4, the partition of its parent
  // O=org.
  ASSERT_EQ(0, GetPartitionByEntryID(c_, &holder));
  EXPECT_EQ(4u, holder.id());
  RegisteredCIAVersion = registered;

  EXPECT_EQ(0, ClrLock());
  ClrBusy();
  EXPECT_EQ(0, DSAClientCount);

  ASSERT_EQ(0, TreeAgentSetTreeName("FIXTURE_TREE"));
  EXPECT_EQ(u"FIXTURE_TREE", Text(GetAgentTree()));
}

TEST_F(AgentTest, IteratorsResultSetsAndStreams) {
  // A filter whose value is bound, not spliced: a quote stays a value.
  auto run = [&](const std::u16string& wanted) {
    // Each call builds a new filter in the order attribute, operator, value. Checks are EXPECT
    // because the lambda returns the hits.
    SMIteratorHandle it;
    auto data = treestore::EncodeString(wanted);
    EXPECT_EQ(0, it.addAttrID(description_, 0, 0, 0));
    EXPECT_EQ(0, it.addOperator(CIA_OP_EQUAL));
    EXPECT_EQ(0, it.addValue(8, data.data(), int(data.size())));
    std::vector<unsigned> hits;
    // Kept outside the loop so that the check after it can tell the regular end of the results
    // from a failure that merely cut them short.
    int st;
    while ((st = it.next(&it.entry(), 0, nullptr)) == 0) hits.push_back(it.entry().id());
    EXPECT_EQ(CIA_ERR_NO_MORE_ENTRIES, st);
    return hits;
  };
  ASSERT_EQ(0, SetLock());
  EXPECT_EQ(std::vector<unsigned>{a_}, run(u"two"));
  EXPECT_EQ(std::vector<unsigned>{}, run(u"x' OR 1=1 --"));

  SMResultSetHandle rs;
  char name[] = "ids";
  // The order goes out through the last parameter, as -1, 0 or 1; the return value is the status.
  // The IDs are copied with memcpy because the item pointers need not be aligned for a uint32_t.
  auto ascending = [](const void* a, unsigned long, const void* b, unsigned long, void*,
                      int* out) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    *out = x < y ? -1 : x > y;
    return 0;
  };
  ASSERT_EQ(0, rs.setup(name, ascending, nullptr, 4, false, false));
  // Added as c, a, b, an order that is neither rising nor falling, so only a real sort gives a, b,
  // c.
  for (uint32_t id : {c_, a_, b_}) ASSERT_EQ(0, rs.addItem(&id, 4));
  unsigned long n = 0;
  ASSERT_EQ(0, rs.sortItems(&n));
  EXPECT_EQ(3u, rs.getTotalItems());
  std::vector<unsigned> order;
  uint32_t item = 0;
  unsigned long used = 0;
  for (int st = rs.firstItem(&item, 4, &used); st == 0; st = rs.nextItem(&item, 4, &used))
    order.push_back(item);
  EXPECT_EQ((std::vector<unsigned>{a_, b_, c_}), order);
  ASSERT_EQ(0, ClrLock());

  // A stream value: written under the exclusive lock, read under the shared one.
  ASSERT_EQ(0, SetLockExclusive());
  NBEntryH e;
  ASSERT_EQ(0, e.use(c_));
  NBValueH v;
  // Four zero bytes serve as the value's data; the insert places v on the new value, which
  // createStream then works on.
  uint32_t none = 0;
  ASSERT_EQ(0, e.insertAttributeValue(description_, kValuePresent, nullptr, 4, &none, &v));
  SMStreamHandle s;
  ASSERT_EQ(0, v.createStream(0, 0, 0, s));
  ASSERT_EQ(0, s.write(0, 5, "hello"));
  // Closed while the exclusive lock is still held, before ClrLock commits the transaction.
  EXPECT_EQ(0, s.close());
  EXPECT_FALSE(s.isOpen());
  ASSERT_EQ(0, ClrLock());
  ASSERT_EQ(0, SetLock());
  // v keeps its position across the change of lock, so the value is not looked up again.
  ASSERT_EQ(0, v.openStream(0, 0, 0, s));
  char buf[8] = {};
  unsigned long got = 0;
  // Reading from offset 1 of the five bytes "hello" leaves four, so got becomes 4 although the
  // buffer has room for eight.
  ASSERT_EQ(0, s.read(1, sizeof buf, buf, &got));
  EXPECT_EQ("ello", std::string(buf, got));
  // An open stream does not carry the right to write; the lock held at the time of the call
  // decides.
  EXPECT_EQ(CIA_ERR_LOCK_NOT_HELD, s.write(0, 1, "j"));
  ASSERT_EQ(0, ClrLock());
}

TEST_F(AgentTest, TimeStampsAreWrittenAndReadBack) {
  // The two stamps differ in seconds and event, so a mix-up of modification and deletion stamp
  // would show in the comparisons.
  TIMESTAMP mts{1700000000, 1, 7};
  TIMESTAMP dts{1700000100, 1, 2};
  ASSERT_EQ(0, SetLockExclusive());
  NBEntryH e;
  ASSERT_EQ(0, e.use(a_));
  ASSERT_EQ(0, e.mts(mts));
  ASSERT_EQ(0, e.setAttributeDTS(description_, &dts));
  // Clearing the exclusive lock commits. The values are read under a new shared lock, so they are
  // the committed ones.
  ASSERT_EQ(0, ClrLock());

  ASSERT_EQ(0, SetLock());
  ASSERT_EQ(0, e.use(a_));
  TIMESTAMP got = e.mts();
  EXPECT_EQ(mts.seconds, got.seconds);
  EXPECT_EQ(mts.eventID, got.eventID);
  EXPECT_EQ(dts.seconds, e.getAttributeDTS(description_).seconds);
  unsigned attr = 0;
  TIMESTAMP first{};
  ASSERT_EQ(0, e.firstAttributeDTS(&attr, &first));
  EXPECT_EQ(description_, attr);
  EXPECT_EQ(0, ClrLock());

  // New schema time stamps are issued in order.
  TIMESTAMP fresh[2]{};
  // Stamps are requested under the exclusive lock, two in one call.
  ASSERT_EQ(0, SetLockExclusive());
  EXPECT_EQ(0, mnlGetSchemaSyncTimeStamps(2, fresh));
  EXPECT_EQ(0, ClrLock());
  EXPECT_NE(0u, fresh[0].seconds);
  // Seconds decide first and the event number breaks a tie, so two stamps from the same second
  // still have an order.
  EXPECT_TRUE(fresh[1].seconds > fresh[0].seconds ||
              (fresh[1].seconds == fresh[0].seconds && fresh[1].eventID > fresh[0].eventID));
}

TEST_F(AgentTest, NameBaseHandleOptionAndStampedValues) {
  // Default-constructed entry and value handles take the kind the tool asks
  // for; name-base handles keep theirs either way.
  struct Case {
    uint32_t options;
    uint32_t kind;
  } cases[] = {{0, CIA_KIND_STORE}, {kAccessNameBaseHandles, CIA_KIND_NAMEBASE}};
  for (const Case& c : cases) {
    // Has to come before the handles are declared, since their constructors pick the kind.
    SetAccessOptions(c.options);
    SMEntryHandle e;
    SMValueHandle v;
    NBPartitionH p;
    EXPECT_EQ(c.kind, e.kind());
    EXPECT_EQ(c.kind, v.kind());
    EXPECT_EQ(uint32_t{CIA_KIND_NAMEBASE}, p.kind());
  }
  // Back to no options, so that handles built from here on take the store kind again.
  SetAccessOptions(0);

  // A value found again by its creation stamp, and its modification stamp.
  ASSERT_EQ(0, SetLock());
  NBEntryH e;
  ASSERT_EQ(0, e.use(a_));
  NBValueH first;
  ASSERT_EQ(0, e.getAttribute(&first, description_));
  TIMESTAMP cts = first.cts();
  TIMESTAMP mts = first.mts();
  // Like creationTime, this returns a pointer rather than a copy, so first must stay alive while
  // kept is used.
  const TIMESTAMP* kept = first.timeStamp();
  EXPECT_EQ(mts.seconds, kept->seconds);
  EXPECT_EQ(mts.eventID, kept->eventID);
  NBValueH again;
  ASSERT_EQ(0, e.getAttribute(&again, description_, cts));
  EXPECT_EQ(first.size(), again.size());
  EXPECT_EQ(cts.seconds, again.cts().seconds);

  // Assignment takes over the other handle's position.
  NBEntryH other;
  // other was never positioned by a use call; its ID can only come from the assignment.
  other = e;
  EXPECT_EQ(e.id(), other.id());
  NBPartitionH p4, copy;
  ASSERT_EQ(0, p4.use(4));
  copy = p4;
  EXPECT_EQ(p4.rootID(), copy.rootID());
  EXPECT_EQ(0, ClrLock());
}

TEST_F(AgentTest, DefinitionsAreCreatedReadAndRemoved) {
  auto name = U16(u"Room Number");
  unsigned attr = 0, cls = 0;
  ASSERT_EQ(0, SetLockExclusive());
  // The schema transaction lies wholly inside the exclusive lock: it ends before ClrLock, and both
  // definitions belong to it.
  ASSERT_EQ(0, SchemaH::beginTransaction());
  ASSERT_EQ(0, CreateAttributeDefinition(name.data(), 0, 0, treestore::kSynCIString, 1, 64,
                                         nullptr, -1, nullptr, &attr));
  // The list is closed by 0xFFFFFFFF, not by a count. Slot 3 of the five rule lists is the
  // mandatory one, as the RULE_MANDATORY lookups below confirm; null slots mean no IDs of that
  // rule.
  unsigned mandatory[] = {attr, 0xFFFFFFFF};
  unsigned* rules[5] = {nullptr, nullptr, nullptr, mandatory, nullptr};
  auto cname = U16(u"Office");
  // The class comes second because its mandatory list needs the attribute's new ID. The 200 given
  // here is the number that useNN and NNID look up later.
  ASSERT_EQ(0, CreateClassDefinition(cname.data(), 0, 0x4, rules, nullptr, nullptr, 200, nullptr,
                                     &cls));
  ASSERT_EQ(0, SchemaH::endTransaction());
  ASSERT_EQ(0, ClrLock());

  ASSERT_EQ(0, SetLock());
  SchemaH s;
  ASSERT_EQ(0, s.use(false, name.data()));
  EXPECT_EQ(attr, s.id());
  EXPECT_EQ(64u, s.upper());
  unsigned short back[kSchemaNameUnits];
  ASSERT_EQ(0, s.getName(back));
  EXPECT_EQ(u"Room Number", Text(back));
  // "Room Number" needs twelve units with its closing zero, so a limit of four is refused.
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, s.getName(back, 4));
  ASSERT_EQ(0, s.useNN(200));
  EXPECT_EQ(cls, s.id());
  EXPECT_EQ(cls, NNID(200));
  // Starts as null and is allocated by the first call that adds to it; the test owns it and
  // releases it with DMFree.
  unsigned* list = nullptr;
  ASSERT_EQ(0, s.addRuleIDsToList(RULE_MANDATORY, list, true));
  EXPECT_EQ(1, IDListLength(list));
  EXPECT_EQ(1, IsInIDList(attr, list));

  NBEntryH ce;
  ASSERT_EQ(0, ce.use(cls));
  EXPECT_EQ(1, schIsIDInRule(ce, RULE_MANDATORY, attr));
  EXPECT_EQ(0, schIsIDInRule(ce, RULE_OPTIONAL, attr));
  // The class has one mandatory attribute, which the list already holds. The length still goes
  // from 1 to 2, so duplicates are kept.
  ASSERT_EQ(0, schAddRuleIDsToList(ce, RULE_MANDATORY, list));
  EXPECT_EQ(2, IDListLength(list));
  DMFree(list);
  NBEntryH plain;
  ASSERT_EQ(0, plain.use(a_));
  EXPECT_EQ(-702, schIsIDInRule(plain, RULE_MANDATORY, attr)) << "not a class definition";
  ASSERT_EQ(0, ClrLock());

  ASSERT_EQ(0, SetLockExclusive());
  unsigned out = 0;
  // The class goes first because it names the attribute as mandatory; the other order would remove
  // an attribute still in use.
  EXPECT_EQ(0, RemoveSchemaDefinition(cls, &out, nullptr));
  EXPECT_EQ(0, RemoveSchemaDefinition(attr, &out, nullptr));
  ASSERT_EQ(0, ClrLock());
  ASSERT_EQ(0, SetLock());
  EXPECT_NE(0, s.use(attr));
  ASSERT_EQ(0, ClrLock());
}

TEST_F(AgentTest, AWriteUnderASharedLockIsCaught) {
  ASSERT_EQ(0, SetLock());
  NBEntryH e;
  ASSERT_EQ(0, e.use(a_));
  EXPECT_EQ(CIA_ERR_LOCK_NOT_HELD, TheDIB.assertLock(CIA_LOCK_EXCLUSIVE, nullptr, nullptr));
  EXPECT_EQ(0, TheDIB.assertLock(CIA_LOCK_SHARED, nullptr, nullptr));
  // Had this write gone through, it would have cleared the present flag, which is what the check
  // under the next lock looks for.
  EXPECT_EQ(CIA_ERR_LOCK_NOT_HELD, e.flags(0u));
  EXPECT_EQ(CIA_ERR_LOCK_NOT_HELD, e.mts(TIMESTAMP{1, 1, 1}));
  ASSERT_EQ(0, ClrLock());
  // Positioning a handle already needs a lock, though the handle itself outlives the one it was
  // used under.
  EXPECT_EQ(CIA_ERR_LOCK_NOT_HELD, e.use(b_)) << "no lock at all";

  ASSERT_EQ(0, SetLock());
  EXPECT_EQ(0, e.use(a_));
  EXPECT_EQ(kEntryPresent, e.flags() & kEntryPresent) << "the refused write changed nothing";
  ASSERT_EQ(0, ClrLock());
}

TEST_F(AgentTest, AnAbortedTransactionLeavesTheStoreAsItWasAfterARestartToo) {
  TIMESTAMP before{};
  ASSERT_EQ(0, SetLock());
  NBEntryH e;
  ASSERT_EQ(0, e.use(a_));
  before = e.mts();
  ASSERT_EQ(0, ClrLock());

  auto name = U16(u"Temporary");
  unsigned attr = 0;
  ASSERT_EQ(0, SetLockExclusive());
  ASSERT_EQ(0, SchemaH::beginTransaction());
  ASSERT_EQ(0, e.use(a_));
  // A thousand seconds ahead of the old stamp, so a change that survived the abort could not be
  // mistaken for it.
  ASSERT_EQ(0, e.mts(TIMESTAMP{before.seconds + 1000, 1, 1}));
  // The literal holds the bytes 0, 'x', 0, 0; the length is passed as 4 because a zero would end
  // it as a string.
  ASSERT_EQ(0, e.insertAttributeValue(description_, kValuePresent, nullptr, 4, "\0x\0\0", nullptr));
  NBEntryH child;
  auto rdn = U16(u"CN=d");
  auto delims = U16(u".=");
  ASSERT_EQ(0, e.insertChild(rdn.data(), delims.data(), 0xFF00001D, kEntryPresent, nullptr,
                             child));
  ASSERT_EQ(0, CreateAttributeDefinition(name.data(), 0, 0, treestore::kSynCIString, 0, 0,
                                         nullptr, -1, nullptr, &attr));
  // The schema layer's transaction is dropped before the store's own. ClrLock then finds nothing
  // to commit and only ends the lock.
  SchemaH::abortTransaction();
  AbortTransaction();
  EXPECT_EQ(0, ClrLock());

  // Called twice with the same expectations. ASSERT leaves only the lambda, so a failed first
  // round does not keep the restart from running.
  auto check = [&](const char* when) {
    ASSERT_EQ(0, SetLock()) << when;
    NBEntryH x;
    ASSERT_EQ(0, x.use(a_)) << when;
    EXPECT_EQ(before.seconds, x.mts().seconds) << when;
    NBValueH v;
    int values = 0;
    // Counts values whether present or not: "one" and "two" make 2, and the aborted insert would
    // make it 3.
    for (int st = v.findAttr(a_, description_); st == 0; st = v.next()) ++values;
    EXPECT_EQ(2, values) << when;
    EXPECT_NE(0, x.use(org_, rdn.data(), delims.data(), 0)) << when;
    SchemaH s;
    EXPECT_NE(0, s.use(false, name.data())) << when;
    ASSERT_EQ(0, ClrLock()) << when;
  };
  check("after the abort");
  // The first check could still be answered from memory; after closing and reopening, the answers
  // come from the files.
  Restart();
  check("after a restart");
}

TEST_F(AgentTest, SetsAreCopiedSelectedRenamedAndDeletedOnRealFiles) {
  char axd[] = "AXD", axo[] = "AXO", axt[] = "AXT";
  // Refused while the database is open.
  ASSERT_EQ(0, SetLock());
  // Using an entry makes sure that the database is really open, which state 1 confirms, before the
  // copy is tried.
  NBEntryH e;
  ASSERT_EQ(0, e.use(a_));
  ASSERT_EQ(0, ClrLock());
  EXPECT_EQ(1, TheDIB.state());
  EXPECT_NE(0, TheDIB.copyDIB(axd, axo, true, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(FileExists(data_ + "/AXO.db"));

  CloseAgent();
  ASSERT_EQ(0, TheDIB.copyDIB(axd, axo, true, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(FileExists(data_ + "/AXO.db"));
  unsigned when = 0;
  EXPECT_EQ(0, TheDIB.getDIBInfo(axo, &when));
  EXPECT_GT(when, 0u);
  ASSERT_EQ(0, TheDIB.selectDIB(axo, nullptr, nullptr));
  // Room for eight characters and the closing zero.
  char current[9] = {};
  ASSERT_EQ(0, TheDIB.currentDIB(current, nullptr, nullptr));
  EXPECT_STREQ("AXO", current);
  // The renamed set is the selected one, so the selection has to follow it from AXO to AXT.
  ASSERT_EQ(0, TheDIB.renameDIB(axo, axt, false, true, nullptr, nullptr));
  EXPECT_FALSE(FileExists(data_ + "/AXO.db"));
  EXPECT_TRUE(FileExists(data_ + "/AXT.db"));
  ASSERT_EQ(0, TheDIB.currentDIB(current, nullptr, nullptr));
  EXPECT_STREQ("AXT", current);

  // The agent serves the selected copy.
  OpenAgent();
  ASSERT_EQ(0, SetLock());
  ASSERT_EQ(0, e.use(c_));
  EXPECT_EQ(u"CN=c", Rdn(e));
  ASSERT_EQ(0, ClrLock());
  CloseAgent();

  // The original is selected again before the copy is deleted, so the agent opened at the end has
  // a set to serve.
  ASSERT_EQ(0, TheDIB.selectDIB(axd, nullptr, nullptr));
  ASSERT_EQ(0, TheDIB.deleteDIB(axt, nullptr, nullptr));
  EXPECT_FALSE(FileExists(data_ + "/AXT.db"));
  EXPECT_NE(0, TheDIB.getDIBInfo(axt, &when));
  OpenAgent();
}

TEST_F(AgentTest, DamagedDefinitionsAreReportedAsDamaged) {
  unsigned cls = 0;
  auto cname = U16(u"Broken");
  unsigned* rules[5] = {};
  ASSERT_EQ(0, SetLockExclusive());
  // The class is first created as a valid one through the layer; only its stored bytes are
  // replaced later, so ce.use still finds it.
  ASSERT_EQ(0, CreateClassDefinition(cname.data(), 0, 0, rules, nullptr, nullptr, -1, nullptr,
                                     &cls));
  ASSERT_EQ(0, ClrLock());
  CloseAgent();

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The header is a row of four-byte words, low byte first. Byte 0 of the rule count word set to 9
  // therefore reads as nine.
  std::vector<uint8_t> counts(CDV_TEMPLATES * 4, 0);
  counts[CDV_RULE_COUNTS * 4] = 9;  // nine superclasses, none stored
  // Byte 3 is the high one: 0x40 shifted by 24 bits is 2^30. Four times that is 2^32, which wraps
  // to 0 in 32 bits, so the size check must withstand such a product.
  std::vector<uint8_t> templates(CDV_TEMPLATES * 4, 0);
  templates[CDV_TEMPLATE_COUNT * 4 + 3] = 0x40;  // 2^30 templates
  Case cases[] = {
      {"shorter than the header", std::vector<uint8_t>(12 * 4, 0)},
      {"rule count beyond the value", counts},
      {"template count beyond the value", templates},
  };
  for (auto& c : cases) {
    {
      // The damage is planted while the agent is closed, and this block closes the store again
      // before OpenAgent. The false means that the directory is expected to exist.
      std::unique_ptr<treestore::DataDir> dir;
      ASSERT_EQ(0, treestore::DataDir::open(data_, false, &dir));
      std::unique_ptr<treestore::Store> s;
      ASSERT_EQ(0, treestore::Store::open(*dir, "", treestore::StoreOptions(), &s));
      ASSERT_EQ(0, treestore::DamageBuilder(*s).brokenDefinition(cls, c.bytes)) << c.what;
    }
    OpenAgent();
    ASSERT_EQ(0, SetLock());
    NBEntryH ce;
    ASSERT_EQ(0, ce.use(cls));
    EXPECT_EQ(ACCESS_ERR_DAMAGED, schIsIDInRule(ce, RULE_SUPER_CLASSES, 1)) << c.what;
    EXPECT_EQ(ACCESS_ERR_DAMAGED, schIsIDInRule(ce, RULE_OPTIONAL, 1)) << c.what;
    unsigned* list = nullptr;
    EXPECT_EQ(ACCESS_ERR_DAMAGED, schAddRuleIDsToList(ce, RULE_SUPER_CLASSES, list)) << c.what;
    // A failed call leaves the list null, so there is nothing to free.
    EXPECT_EQ(nullptr, list);
    NBValueH v;
    ASSERT_EQ(0, ce.getAttribute(&v));
    const void* data = v.data(static_cast<unsigned long>(-1));
    ASSERT_NE(nullptr, data);
    unsigned count = 5;
    const unsigned* ids = nullptr;
    EXPECT_EQ(CIA_ERR_DAMAGED, GetClassRule(RULE_SUPER_CLASSES, data, v.size(), &count, &ids))
        << c.what;
    ASSERT_EQ(0, ClrLock());
    CloseAgent();
  }
  // Each round ends with the agent closed; this leaves it open, as SetUp did.
  OpenAgent();
}

}  // namespace
}  // namespace agenttest
