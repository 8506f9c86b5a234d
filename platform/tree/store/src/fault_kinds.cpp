// The directory-level faults of DamageBuilder::plant, one function per kind
// in one table. Each writes through the store's own connection, past the
// checks that normally keep the fault out.
#include <algorithm>
#include <initializer_list>

#include "db.h"
#include "treestore/damage.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treestore {

using detail::Stmt;

namespace {

// Bit 23 of a value's flags. DamagedValue ORs it in, so the value's other flags survive.
constexpr uint32_t kDamagedFlag = 0x800000;
constexpr int64_t kDay = 86400;

// What a fault function works on. `e` is a snapshot that plant reads before the fault runs; the
// SQL updates do not refresh it, so a function that needs a new value later must set it here too,
// as MakeExtref does.
struct Target {
  Store& s;
  EntryRecord e;
  // An entry ID or an attribute ID, as the kind's row in kFaults says; the other kinds ignore it.
  uint32_t other;
};

// Turns a statement that ran but touched no row into kNoSuchEntry, so a fault that hit nothing is
// not reported as planted. Call it straight after the statement, as changes() speaks of the latest
// one on the connection.
int Changed(Store& s, int st) {
  if (st) return st;
  return s.db().changes() ? kOk : kNoSuchEntry;
}

// The schema reports a missing definition with the code for a missing entry. It is translated
// here, and in ClassNamed, so that the caller of plant can tell a schema without the attribute
// from an entry that does not suit the fault.
int Attr(Store& s, const char16_t* name, uint32_t* id) {
  int st = Schema(s).findByName(false, name, id);
  return st == kNoSuchEntry ? kNoSuchAttribute : st;
}

// A stamp with event 1 and the replica number a fresh TimeStamp has. The seconds are cut to 32
// bits.
TimeStamp At(int64_t seconds) {
  TimeStamp t;
  t.seconds = uint32_t(seconds);
  t.event = 1;
  return t;
}

int ClassNamed(Store& s, const char16_t* name, uint32_t* id) {
  int st = Schema(s).findByName(true, name, id);
  return st == kNoSuchEntry ? kNoSuchClass : st;
}

// `sql` sets one column of entry ?1 to ?2; a literal, as the store keeps its
// statements by the text's address.
int SetField(Store& store, uint32_t entry, const char* sql, int64_t v) {
  Stmt s(store.db(), sql);
  return Changed(store, s.bindU(1, entry).bind(2, v).exec());
}
int SetEntryField(Target& t, const char* sql, int64_t v) { return SetField(t.s, t.e.id, sql, v); }

// A value written as it stands (no duplicate check, no back reference).
int RawValue(Target& t, uint32_t attr, const std::vector<uint8_t>& data, int64_t* id,
             uint32_t flags = kValuePresent) {
  TimeStamp ts;
  // The stamp is issued for the partition in the snapshot and serves as both creation and
  // modification time (?4 is used twice).
  if (int st = t.s.newTimeStamp(t.e.partition, &ts)) return st;
  // The new value goes behind the attribute's others: ords 1, 2 and 5 give 6, and a first value
  // gets 1, as coalesce turns the null maximum into 0.
  Stmt s(t.s.db(),
         "INSERT INTO value(entry,attr,ord,flags,cts,mts,data,stream) VALUES(?1,?2,"
         "(SELECT coalesce(max(ord),0)+1 FROM value WHERE entry=?1 AND attr=?2),?3,?4,?4,?5,0)");
  s.bindU(1, t.e.id).bindU(2, attr).bindU(3, flags).bind(4, ts.packed());
  if (int st = s.bindBlob(5, data.data(), data.size()).exec()) return st;
  if (id) *id = t.s.db().lastRowId();
  return kOk;
}

// Deletes the entry's values of the attribute (with these bytes only, when
// given) and their back references; kNoSuchEntry when there were none.
int DeleteValues(Target& t, uint32_t attr, const std::vector<uint8_t>* data) {
  // The references go first, because the subquery finds them through the value rows; in the other
  // order it would match nothing and they would stay behind.
  const char* const sql[] = {
      "DELETE FROM reference WHERE value IN (SELECT id FROM value WHERE "
      "entry=?1 AND attr=?2 AND (?3 IS NULL OR data=?3))",
      "DELETE FROM value WHERE entry=?1 AND attr=?2 AND (?3 IS NULL OR data=?3)"};
  int st = kOk;
  for (const char* text : sql) {
    Stmt s(t.s.db(), text);
    s.bindU(1, t.e.id).bindU(2, attr);
    // Left unbound, ?3 is NULL, and "?3 IS NULL" then lets every value of the attribute match.
    if (data) s.bindBlob(3, data->data(), data->size());
    if ((st = s.exec())) return st;
  }
  // The count is that of the last statement, the delete from value, so values that had no back
  // references still count as deleted.
  return t.s.db().changes() ? kOk : kNoSuchEntry;
}

// A value written through the store, with its back references.
int StoreValue(Target& t, uint32_t attr, std::vector<uint8_t> data) {
  ValueRecord v;
  v.entry = t.e.id;
  v.attr = attr;
  v.data = std::move(data);
  return Values(t.s).insert(&v);
}

// `other` names an attribute (0: every attribute).
int FutureStamp(Target& t) {
  // A year is 365 * 86400 = 31536000 seconds. The entry and the chosen values get the same stamp.
  int64_t mts = At(t.s.now() + 365 * kDay).packed();
  if (int st = SetEntryField(t, "UPDATE entry SET mts=?2 WHERE id=?1", mts)) return st;
  Stmt s(t.s.db(), "UPDATE value SET mts=?2 WHERE entry=?1 AND (?3=0 OR attr=?3)");
  int st = s.bindU(1, t.e.id).bind(2, mts).bindU(3, t.other).exec();
  // A named attribute must have had a value to change. With 0, an entry without values is still a
  // success, as its own stamp has already moved.
  return t.other ? Changed(t.s, st) : st;
}

int BadClass(Target& t) {
  return SetEntryField(t, "UPDATE entry SET class=?2 WHERE id=?1", kMissingEntryId);
}

// Gives the entry a class whose containment rule leaves out the class of its parent. The
// candidates are tried in order, and one that the schema lacks is skipped rather than reported.
int BadContainment(Target& t) {
  EntryRecord parent;
  if (int st = Entries(t.s).get(t.e.parent, &parent)) return st;
  for (const char16_t* name : {u"rbsTask", u"Organizational Unit", u"Organization"}) {
    uint32_t id;
    ClassDef c;
    if (Schema(t.s).findByName(true, name, &id) || Schema(t.s).readClass(id, &c)) continue;
    const auto& allowed = c.rules[kRuleContainment];
    // The entry's own class would change nothing, and an empty containment list names no parent
    // class to be at odds with, so both are passed over.
    if (id != t.e.classId && !allowed.empty() &&
        std::find(allowed.begin(), allowed.end(), parent.classId) == allowed.end())
      return SetEntryField(t, "UPDATE entry SET class=?2 WHERE id=?1", id);
  }
  return kNoSuchClass;
}

// Empties the first mandatory attribute that the entry really has. With the rule {A, B} and values
// for B alone, A yields kNoSuchEntry and the loop goes on, then B is deleted and kOk returned.
// Other errors end the loop as well. Only the list in the class's own definition is read.
int NoMandatory(Target& t) {
  ClassDef c;
  if (int st = Schema(t.s).readClass(t.e.classId, &c)) return st;
  for (uint32_t attr : c.rules[kRuleMandatory]) {
    int st = DeleteValues(t, attr, nullptr);
    if (st != kNoSuchEntry) return st;
  }
  return kNoSuchEntry;
}

// For the name CN=Bob the attribute is looked up as CN and the value whose bytes equal the encoded
// "Bob" is deleted. The match is by bytes, so a value that differs in case is not found. The name
// itself stays, and an untyped name gives kNoSuchEntry.
int NoNamingValue(Target& t) {
  size_t eq = t.e.rdn.find(u'=');
  if (eq == std::u16string::npos) return kNoSuchEntry;
  uint32_t attr;
  if (int st = Attr(t.s, t.e.rdn.substr(0, eq).c_str(), &attr)) return st;
  std::vector<uint8_t> naming = EncodeString(std::u16string_view(t.e.rdn).substr(eq + 1));
  return DeleteValues(t, attr, &naming);
}

int Orphan(Target& t) {
  return SetEntryField(t, "UPDATE entry SET parent=?2 WHERE id=?1", kMissingEntryId);
}
int SecondRoot(Target& t) { return SetEntryField(t, "UPDATE entry SET parent=?2 WHERE id=?1", 0); }

int EmptyName(Target& t) {
  size_t eq = t.e.rdn.find(u'=');
  // Keeps the type and drops the value: CN=Bob becomes "CN=", and an untyped Bob becomes "=".
  std::u16string rdn = t.e.rdn.substr(0, eq == std::u16string::npos ? 0 : eq) + u"=";
  // The folded key is rewritten along with the name, so the two agree and the empty value is the
  // only thing wrong.
  Stmt s(t.s.db(), "UPDATE entry SET rdn=?2,rdn_key=?3,name_key='' WHERE id=?1");
  return Changed(t.s, s.bindU(1, t.e.id).bindText16(2, rdn).bindText16(3, FoldName(rdn)).exec());
}

// Marks a single value, the first by attribute and order. When the subquery finds none, id is
// compared with NULL, no row matches and Changed reports kNoSuchEntry. A value already marked
// still counts as changed.
int DamagedValue(Target& t) {
  Stmt s(t.s.db(), "UPDATE value SET flags=flags|?2 WHERE id=(SELECT id FROM value WHERE "
                   "entry=?1 AND (?3=0 OR attr=?3) ORDER BY attr,ord LIMIT 1)");
  return Changed(t.s, s.bindU(1, t.e.id).bindU(2, kDamagedFlag).bindU(3, t.other).exec());
}

// Overwrites the first string value with one byte, which is half of a 16-bit character.
int BadSyntax(Target& t) {
  // The rows are collected and the query closed before the first update, so no read is open on the
  // table being written.
  std::vector<std::pair<int64_t, uint32_t>> values;
  {
    Stmt q(t.s.db(), "SELECT id,attr FROM value WHERE entry=?1 ORDER BY attr,ord");
    q.bindU(1, t.e.id);
    int rc;
    while ((rc = q.step()) == 1) values.emplace_back(q.i64(0), q.u32(1));
    if (rc < 0) return rc;
  }
  for (auto [id, attr] : values) {
    uint32_t syntax = 0;
    // A value whose attribute has no known syntax is skipped, so an earlier fault such as
    // UndefinedAttribute does not stop this one.
    if (Schema(t.s).attributeSyntax(attr, &syntax) != kOk) continue;
    // Relies on the string syntaxes being numbered without a gap between these two constants; one
    // added outside the range would not be picked.
    if (syntax < kSynCEString || syntax > kSynNUString) continue;
    const uint8_t odd = 0x41;
    Stmt u(t.s.db(), "UPDATE value SET data=?2 WHERE id=?1");
    return Changed(t.s, u.bind(1, id).bindBlob(2, &odd, 1).exec());
  }
  return kNoSuchEntry;
}

// Uses RawValue, as a value put in through the store would bring its back reference along.
int DanglingReference(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Group Membership", &attr)) return st;
  return RawValue(t, attr, EncodeU32(kMissingEntryId), nullptr);
}

// The opposite case to DanglingReference: the value is stored properly and then its back reference
// is taken away, so the ID in it is that of the parent.
int UnindexedReference(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Group Membership", &attr)) return st;
  ValueRecord v;
  v.entry = t.e.id;
  v.attr = attr;
  v.data = EncodeU32(t.e.parent);
  if (int st = Values(t.s).insert(&v)) return st;
  Stmt s(t.s.db(), "DELETE FROM reference WHERE value=?1");
  // If the insert made no reference row there is nothing to remove, and the fault fails instead of
  // leaving an ordinary value.
  return Changed(t.s, s.bind(1, v.id).exec());
}

int DuplicateAcl(Target& t) {
  uint32_t attr, protectedAttr;
  if (int st = Attr(t.s, u"ACL", &attr)) return st;
  if (int st = Attr(t.s, u"CN", &protectedAttr)) return st;
  std::vector<uint8_t> acl = EncodeAcl(t.e.parent, protectedAttr, 0x1F);
  // RawValue looks for no duplicates, so the same bytes go in twice, each time with an ord and a
  // stamp of their own.
  for (int i = 0; i < 2; ++i)
    if (int st = RawValue(t, attr, acl, nullptr)) return st;
  return kOk;
}

int Obituary(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Obituary", &attr)) return st;
  // Bytes not set below stay 0.
  std::vector<uint8_t> obit(32, 0);
  obit[0] = 4;  // old name, state 0 (not marked to be purged)
  TimeStamp when = At(t.s.now());
  // The seconds go in low byte first: 0x12345678 is stored as 78 56 34 12 in bytes 8 to 11.
  for (int i = 0; i < 4; ++i) obit[8 + i] = uint8_t(when.seconds >> (8 * i));
  obit[14] = 1;  // event 1
  return RawValue(t, attr, obit, nullptr);
}

int OldAddress(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Network Address", &attr)) return st;
  // Every address value with flag 8 gets one stamp, 61 * 86400 = 5270400 seconds back. The entry's
  // own stamp is left alone.
  Stmt s(t.s.db(), "UPDATE value SET mts=?3 WHERE entry=?1 AND attr=?2 AND (flags & 8)<>0");
  s.bindU(1, t.e.id).bindU(2, attr).bind(3, At(t.s.now() - 61 * kDay).packed());
  return Changed(t.s, s.exec());
}

// The partition faults are given the root entry, not a partition ID; for any other entry the error
// of byRoot is passed up and nothing is changed.
int RootedPartition(Target& t, PartitionRecord* p) {
  return Partitions(t.s).byRoot(t.e.id, p);
}

// The partition row keeps its ID and type; only its link to the root entry is turned to a missing
// one.
int PartitionRecordRoot(Target& t) {
  PartitionRecord p;
  if (int st = RootedPartition(t, &p)) return st;
  Stmt s(t.s.db(), "UPDATE partition SET root=?2 WHERE id=?1");
  return Changed(t.s, s.bindU(1, p.id).bindU(2, kMissingEntryId).exec());
}

int RingNoOwnValue(Target& t) {
  PartitionRecord p;
  if (int st = RootedPartition(t, &p)) return st;
  return Partitions(t.s).removeReplica(p.id, t.s.localServer());
}

// A new ring value with the next free replica number.
int AddRingValue(Target& t, uint32_t server, std::vector<uint8_t> referral) {
  PartitionRecord p;
  if (int st = RootedPartition(t, &p)) return st;
  std::vector<ReplicaRecord> ring;
  if (int st = Partitions(t.s).replicas(p.id, &ring)) return st;
  ReplicaRecord r;
  r.partition = p.id;
  r.server = server;
  r.type = 2;  // read-only
  // One above the highest number in use: 1, 2 and 5 give 6. Gaps are not filled, so a number freed
  // below the highest is not given to the new server.
  for (const ReplicaRecord& o : ring) r.number = std::max(r.number, o.number);
  ++r.number;
  r.referral = std::move(referral);
  return Partitions(t.s).setReplica(r);
}

// The four zero bytes are a referral whose address count is 0, in the layout ServerReferral
// builds.
int RingAbsentServer(Target& t) { return AddRingValue(t, kMissingEntryId, {0, 0, 0, 0}); }

int RingStaleRemoteId(Target& t) {
  PartitionRecord p;
  if (int st = RootedPartition(t, &p)) return st;
  std::vector<ReplicaRecord> ring;
  if (int st = Partitions(t.s).replicas(p.id, &ring)) return st;
  // Takes the first ring member other than the local server and writes a changed copy back. A ring
  // that holds the local server alone gives kNoSuchEntry.
  for (ReplicaRecord r : ring)
    if (r.server != t.s.localServer()) {
      r.remoteId = kMissingEntryId;
      return Partitions(t.s).setReplica(r);
    }
  return kNoSuchEntry;
}

// The referral of a server object: its Network Address values.
int ServerReferral(Target& t, uint32_t server, std::vector<uint8_t>* referral) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Network Address", &attr)) return st;
  // Room for the address count, which is known only after the loop.
  referral->assign(4, 0);
  uint32_t count = 0;
  ValueRecord v;
  int st;
  for (st = Values(t.s).firstOf(server, attr, &v); st == kOk; st = Values(t.s).next(v, &v)) {
    while (referral->size() % 4) referral->push_back(0);
    // The padding before each append starts every address on a multiple of 4: after the count, a
    // 10-byte address ends at 14 and the next begins at 16. The last one is not padded.
    referral->insert(referral->end(), v.data.begin(), v.data.end());
    ++count;
  }
  // Running out of values, or having none, is the normal end of the loop; a server without
  // addresses gets a count of 0.
  if (st != kNoSuchValue && st != kNoSuchAttribute) return st;
  for (int i = 0; i < 4; ++i) (*referral)[size_t(i)] = uint8_t(count >> (8 * i));
  // The record is thrown away. The read is there to make the call fail when the server entry does
  // not exist.
  EntryRecord e;
  return Entries(t.s).get(server, &e);
}

int RingExtraServer(Target& t) {
  std::vector<uint8_t> referral;
  if (int st = ServerReferral(t, t.other, &referral)) return st;
  return AddRingValue(t, t.other, std::move(referral));
}

// As RingExtraServer, but the server's entry then loses its present flag, so this fault changes
// the entry `other` as well as the ring of the target.
int RingNotPresentServer(Target& t) {
  std::vector<uint8_t> referral;
  if (int st = ServerReferral(t, t.other, &referral)) return st;
  if (int st = AddRingValue(t, t.other, std::move(referral))) return st;
  return SetField(t.s, t.other, "UPDATE entry SET flags=flags&~?2 WHERE id=?1", kEntryPresent);
}

int Ring(Target& t, PartitionRecord* p, std::vector<ReplicaRecord>* ring) {
  if (int st = RootedPartition(t, p)) return st;
  return Partitions(t.s).replicas(p->id, ring);
}

// Puts `other` into the ring under the addresses of another member, so two servers share one
// referral.
int RingImpostor(Target& t) {
  EntryRecord server;
  // Checks that the entry exists before its ID goes into the ring; the record is not used further.
  if (int st = Entries(t.s).get(t.other, &server)) return st;
  PartitionRecord p;
  std::vector<ReplicaRecord> ring;
  if (int st = Ring(t, &p, &ring)) return st;
  // Of the members that are neither the local server nor `other`, the one with the highest number
  // lends its referral. With the local server as 1 and others as 2 and 3, that is 3, and the new
  // value becomes 4. The pointer stays good because AddRingValue reads a ring of its own.
  const ReplicaRecord* third = nullptr;
  for (const ReplicaRecord& r : ring)
    if (r.server != t.s.localServer() && r.server != t.other &&
        (!third || r.number > third->number))
      third = &r;
  if (!third) return kNoSuchEntry;
  return AddRingValue(t, t.other, third->referral);
}

int RingTwoMasters(Target& t) {
  PartitionRecord p;
  std::vector<ReplicaRecord> ring;
  if (int st = Ring(t, &p, &ring)) return st;
  // Type 0 is the master. Without one in the ring, the promotion below would make the first
  // master, not a second.
  if (std::none_of(ring.begin(), ring.end(), [](const ReplicaRecord& r) { return r.type == 0; }))
    return kNoSuchEntry;
  // The local server's own value is never the one promoted, so its type stays as it was.
  for (ReplicaRecord r : ring)
    if (r.server != t.s.localServer() && r.type != 0) {
      r.type = 0;
      return Partitions(t.s).setReplica(r);
    }
  return kNoSuchEntry;
}

int SubrefFlag(Target& t) {
  PartitionRecord p;
  if (int st = RootedPartition(t, &p)) return st;
  // The fault is a flag on a subordinate reference, so partitions of other types are turned away.
  if (p.type != treestore::kReplicaSubordinate) return kNoSuchPartition;
  p.flags |= 0x1;
  return Partitions(t.s).update(p);
}

// Repeats the local server's own addresses in its referral until the encoded ring is larger than
// kRingBytes.
int RingOversize(Target& t) {
  constexpr size_t kRingBytes = 1000;
  PartitionRecord p;
  std::vector<ReplicaRecord> ring;
  if (int st = Ring(t, &p, &ring)) return st;
  size_t size = 0;
  ReplicaRecord* own = nullptr;
  for (ReplicaRecord& r : ring) {
    size += EncodeReplica(r).size();
    if (r.server == t.s.localServer()) own = &r;
  }
  // A referral of 4 bytes or fewer has a count and no addresses. The growing loop would then add
  // nothing on each turn and never end.
  if (!own || own->referral.size() <= 4) return kNoSuchEntry;
  uint32_t count = 0;
  if (int st = DecodeU32(own->referral.data(), own->referral.size(), &count)) return st;
  // One copy of the address block, padded to a multiple of 4, so that each repeat starts aligned
  // and `grown` rises by the same amount every time.
  std::vector<uint8_t> addresses(own->referral.begin() + 4, own->referral.end());
  while (addresses.size() % 4) addresses.push_back(0);
  std::vector<uint8_t> referral = own->referral;
  uint32_t total = count;
  // With a ring of 700 bytes and a block of 100, copies are added at 0, 100, 200 and 300 grown
  // bytes, which makes 1100; the count is then five times the original. A ring already above the
  // limit gets no copy and is written back as it was.
  for (size_t grown = 0; size + grown <= kRingBytes; grown += addresses.size()) {
    while (referral.size() % 4) referral.push_back(0);
    referral.insert(referral.end(), addresses.begin(), addresses.end());
    total += count;
  }
  // The count at the front must match the repeated addresses, so that the size is what is wrong
  // and not the layout.
  std::vector<uint8_t> word = EncodeU32(total);
  std::copy(word.begin(), word.end(), referral.begin());
  own->referral = std::move(referral);
  return Partitions(t.s).setReplica(*own);
}

// The address bytes (after type and length) of the first present value turned.
int WrongAddress(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Network Address", &attr)) return st;
  ValueRecord v;
  int st;
  // Looks for a present value with bytes beyond the first 8. Leaving by the break keeps st at kOk,
  // so a code other than 0 below means the values ran out or could not be read.
  for (st = Values(t.s).firstOf(t.e.id, attr, &v); st == kOk; st = Values(t.s).next(v, &v))
    if ((v.flags & kValuePresent) && v.data.size() > 8) break;
  if (st) return st == kNoSuchValue ? kNoSuchEntry : st;
  // Turning all the bits changes each byte for certain, 10 becoming 245 for example, while the
  // length and the first 8 bytes stay readable.
  for (size_t i = 8; i < v.data.size(); ++i) v.data[i] ^= 0xFF;
  Stmt u(t.s.db(), "UPDATE value SET data=?2 WHERE id=?1");
  return Changed(t.s, u.bind(1, v.id).bindBlob(2, v.data.data(), v.data.size()).exec());
}

// Works on the bindery partition and its root entry; the target plays no part beyond having to
// exist.
int FutureBindery(Target& t) {
  PartitionRecord p;
  if (int st = Partitions(t.s).get(kPartitionBindery, &p)) return st;
  TimeStamp ahead = At(t.s.now() + 365 * kDay);
  p.lastIssued = ahead;
  if (int st = Partitions(t.s).update(p)) return st;
  uint32_t attr;
  if (int st = Attr(t.s, u"Object Class", &attr)) return st;
  // Makes sure the root has at least one attribute stamp. The update after it then moves all of
  // the root's attribute stamps to the same time, a year ahead.
  if (int st = Entries(t.s).setAttributeDTS(p.root, attr, ahead)) return st;
  Stmt s(t.s.db(), "UPDATE attr_dts SET ts=?2 WHERE entry=?1");
  return s.bindU(1, p.root).bind(2, ahead.packed()).exec();
}

int SetClass(Target& t, uint32_t cls) {
  return SetEntryField(t, "UPDATE entry SET class=?2 WHERE id=?1", cls);
}
int SetClassNamed(Target& t, const char16_t* name) {
  uint32_t cls;
  if (int st = ClassNamed(t.s, name, &cls)) return st;
  return SetClass(t, cls);
}
int UnknownClass(Target& t) { return SetClassNamed(t, u"Unknown"); }

// Clears the flag on the entry and leaves its values where they are.
int NotPresentValues(Target& t) {
  return SetEntryField(t, "UPDATE entry SET flags=flags&~?2 WHERE id=?1", kEntryPresent);
}

int UndefinedAttribute(Target& t) { return RawValue(t, kMissingEntryId, EncodeU32(1), nullptr); }

int ShortKey(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Public Key", &attr)) return st;
  // Older keys are removed so that the short one is the only value. Having had none is fine, but
  // any other error stops the fault.
  if (int st = DeleteValues(t, attr, nullptr); st && st != kNoSuchEntry) return st;
  std::vector<uint8_t> key(27, 0);
  key[0] = 1;
  key[4] = 4;
  return RawValue(t, attr, key, nullptr);
}

int BackLinkNoServer(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Back Link", &attr)) return st;
  // Two 32-bit words, of which the second is the entry's own ID.
  return RawValue(t, attr, EncodeU32s({0xFFFFFFFF, t.e.id}), nullptr);
}

// Starts from the entry's present stamp, so the time and event stay true and only the replica
// number is out of range.
int IllegalReplica(Target& t) {
  TimeStamp mts = t.e.mts;
  mts.replica = 1025;
  return SetEntryField(t, "UPDATE entry SET mts=?2 WHERE id=?1", mts.packed());
}

int BadIdInList(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"ID List", &attr)) return st;
  // The missing ID stands between two uses of the parent's ID, so a reader of the list meets it
  // neither first nor last.
  return RawValue(t, attr, EncodeU32s({t.e.parent, kMissingEntryId, t.e.parent}), nullptr);
}

// Sets the naming bit, bit 0, on the first present value whose attribute is not in the naming rule
// of the entry's class. If all present values are of naming attributes, there is nothing to mark
// and the result is kNoSuchEntry.
int NamingFlagInvalid(Target& t) {
  ClassDef c;
  if (int st = Schema(t.s).readClass(t.e.classId, &c)) return st;
  const std::vector<uint32_t>& naming = c.rules[kRuleNaming];
  std::vector<std::pair<int64_t, uint32_t>> values;
  {
    Stmt q(t.s.db(), "SELECT id,attr FROM value WHERE entry=?1 AND (flags&?2)<>0 "
                     "ORDER BY attr,ord");
    q.bindU(1, t.e.id).bindU(2, kValuePresent);
    int rc;
    while ((rc = q.step()) == 1) values.emplace_back(q.i64(0), q.u32(1));
    if (rc < 0) return rc;
  }
  for (auto [id, attr] : values)
    if (std::find(naming.begin(), naming.end(), attr) == naming.end()) {
      Stmt u(t.s.db(), "UPDATE value SET flags=flags|1 WHERE id=?1");
      return Changed(t.s, u.bind(1, id).exec());
    }
  return kNoSuchEntry;
}

int AliasClass(Target& t) {
  EntryRecord aliased;
  if (int st = Entries(t.s).get(t.other, &aliased)) return st;
  // The fault lies in the two classes being different, so an alias that already has the class of
  // its object is refused.
  if (aliased.classId == t.e.classId) return kInvalidParameter;
  uint32_t attr;
  if (int st = Attr(t.s, u"Aliased Object Name", &attr)) return st;
  // Stored with its back reference, so the class is the only thing that does not fit.
  return StoreValue(t, attr, EncodeU32(t.other));
}

// Puts the entry's stamp a day before that of its newest present value: a value changed at second
// 1000000 gives the entry 913600.
int StaleModStamp(Target& t) {
  Stmt q(t.s.db(), "SELECT max(mts) FROM value WHERE entry=?1 AND (flags&?2)<>0");
  int rc = q.bindU(1, t.e.id).bindU(2, kValuePresent).step();
  if (rc < 0) return rc;
  // max() over no rows still returns one row, holding NULL, so an entry without present values is
  // caught by isNull and not by the row count.
  if (rc != 1 || q.isNull(0)) return kNoSuchEntry;
  TimeStamp newest = TimeStamp::unpack(q.i64(0));
  return SetEntryField(t, "UPDATE entry SET mts=?2 WHERE id=?1",
                       At(int64_t(newest.seconds) - kDay).packed());
}

int DuplicateInheritedAcl(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Inherited ACL", &attr)) return st;
  // The two values name the same parent and the same rights ID and differ in their privileges
  // alone, so their bytes are not equal, unlike those of DuplicateAcl.
  for (uint32_t privileges : {0x1Fu, 0x2u})
    if (int st = RawValue(t, attr, EncodeAcl(t.e.parent, kEntryRightsId, privileges), nullptr))
      return st;
  return kOk;
}

// The first class of the list whose definition has `set` and lacks `clear`.
int ClassWith(Store& s, std::initializer_list<const char16_t*> names, uint32_t set,
              uint32_t clear, uint32_t* id) {
  for (const char16_t* name : names) {
    ClassDef c;
    // `id` is written on each try, also on those that are rejected, so callers may use it only
    // after kOk.
    if (ClassNamed(s, name, id) || Schema(s).readClass(*id, &c)) continue;
    if ((c.flags & set) == set && !(c.flags & clear)) return kOk;
  }
  return kNoSuchClass;
}

// The entry must have a child, or a class that is no container would contradict nothing.
int ParentNotContainer(Target& t) {
  Stmt q(t.s.db(), "SELECT 1 FROM entry WHERE parent=?1 LIMIT 1");
  int rc = q.bindU(1, t.e.id).step();
  if (rc < 0) return rc;
  if (rc != 1) return kNoSuchEntry;
  uint32_t cls;
  // The new class must be effective, so that being no container is the only thing wrong with it;
  // NotEffectiveClass covers the other case.
  if (int st = ClassWith(t.s, {u"rbsTask", u"User", u"Device"}, kSfEffective, kSfContainer, &cls))
    return st;
  return SetClass(t, cls);
}

int NotEffectiveClass(Target& t) {
  uint32_t cls;
  // With `set` at 0 the first flag test always passes, and the lack of kSfEffective alone decides.
  if (int st = ClassWith(t.s, {u"Top", u"Alias", u"Partition"}, 0, kSfEffective, &cls))
    return st;
  return SetClass(t, cls);
}

// Whether the class or one of its superclasses admits the attribute.
bool Admits(Store& s, uint32_t cls, uint32_t attr, int depth = 0) {
  ClassDef c;
  // The depth limit ends the walk when superclasses form a loop. A class that cannot be read
  // admits nothing.
  if (depth > 16 || Schema(s).readClass(cls, &c)) return false;
  for (int k : {kRuleNaming, kRuleMandatory, kRuleOptional}) {
    const std::vector<uint32_t>& rule = c.rules[size_t(k)];
    if (std::find(rule.begin(), rule.end(), attr) != rule.end()) return true;
  }
  // A class that lists itself as its superclass is not followed, which saves repeating the same
  // lookup down to the limit.
  for (uint32_t super : c.rules[kRuleSuper])
    if (super != cls && Admits(s, super, attr, depth + 1)) return true;
  return false;
}

int DisallowedAttribute(Target& t) {
  for (const char16_t* name : {u"Status", u"Member"}) {
    uint32_t attr;
    if (int st = Attr(t.s, name, &attr)) return st;
    // An attribute that the class admits would be no fault, so the next name is tried;
    // kNoSuchAttribute means both are allowed.
    if (Admits(t.s, t.e.classId, attr)) continue;
    // Status gets the number 0 and Member the parent's ID; the first letter tells them apart, so a
    // name added to the list needs a look at this test.
    return StoreValue(t, attr, EncodeU32(name[0] == u'S' ? 0 : t.e.parent));
  }
  return kNoSuchAttribute;
}

// Bit 1 of a value's flags, which BaseClassFlag puts on a superclass value.
constexpr uint32_t kBaseClassValue = 0x2;

// Every "Object Class" value gone; none there is no error.
int NoObjectClassValues(Target& t, uint32_t* attr) {
  if (int st = Attr(t.s, u"Object Class", attr)) return st;
  int st = DeleteValues(t, *attr, nullptr);
  return st == kNoSuchEntry ? kOk : st;
}

int NoObjectClass(Target& t) {
  uint32_t attr;
  return NoObjectClassValues(t, &attr);
}

// Adds the missing class beside the "Object Class" values already there.
int DeletedClassValue(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Object Class", &attr)) return st;
  return RawValue(t, attr, EncodeU32(kMissingEntryId), nullptr);
}

int BaseClassFlag(Target& t) {
  ClassDef c;
  if (int st = Schema(t.s).readClass(t.e.classId, &c)) return st;
  // Checked before anything is deleted, as the flag needs a superclass value to sit on.
  if (c.rules[kRuleSuper].empty()) return kNoSuchClass;
  uint32_t attr;
  // The old values are cleared first, leaving exactly two: the entry's own class with plain flags
  // and its first superclass with the base class flag.
  if (int st = NoObjectClassValues(t, &attr)) return st;
  if (int st = RawValue(t, attr, EncodeU32(t.e.classId), nullptr)) return st;
  return RawValue(t, attr, EncodeU32(c.rules[kRuleSuper][0]), nullptr,
                  kValuePresent | kBaseClassValue);
}

// The first "Object Class" value naming another class than the entry's own.
int NoSuperclassValue(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Object Class", &attr)) return st;
  const std::vector<uint8_t> own = EncodeU32(t.e.classId);
  std::vector<uint8_t> super;
  {
    // Comparing whole encoded values is enough to leave out the entry's own class, since each
    // value is one encoded class ID.
    Stmt q(t.s.db(), "SELECT data FROM value WHERE entry=?1 AND attr=?2 AND data<>?3 ORDER BY id");
    int rc = q.bindU(1, t.e.id).bindU(2, attr).bindBlob(3, own.data(), own.size()).step();
    if (rc < 0) return rc;
    if (rc == 0) return kNoSuchValue;
    // The bytes are taken out of the row before the query closes, as the delete below needs them
    // after that.
    super = q.blob(0);
  }
  return DeleteValues(t, attr, &super);
}

// Turns a partition that holds more than its root into a subordinate reference. One without other
// entries would show no fault, and one that is already subordinate needs no change.
int SubrefHoldsEntries(Target& t) {
  PartitionRecord p;
  if (int st = RootedPartition(t, &p)) return st;
  Stmt q(t.s.db(), "SELECT 1 FROM entry WHERE partition=?1 AND id<>?2 LIMIT 1");
  int rc = q.bindU(1, p.id).bindU(2, t.e.id).step();
  if (rc < 0) return rc;
  if (rc != 1 || p.type == treestore::kReplicaSubordinate) return kNoSuchEntry;
  p.type = treestore::kReplicaSubordinate;
  return Partitions(t.s).update(p);
}

int ForeignPartition(Target& t) {
  // A partition root is refused: moving it would set it apart from the partition record that names
  // it as root.
  if (t.e.flags & kEntryPartitionRoot) return kNoSuchEntry;
  // Takes the lowest partition ID above the bindery's that is not the entry's own: with 5, 6 and 7
  // there, an entry of 5 moves to 6.
  Stmt q(t.s.db(), "SELECT id FROM partition WHERE id>?1 AND id<>?2 ORDER BY id LIMIT 1");
  int rc = q.bindU(1, kPartitionBindery).bindU(2, t.e.partition).step();
  if (rc < 0) return rc;
  if (rc != 1) return kNoSuchPartition;
  return SetEntryField(t, "UPDATE entry SET partition=?2 WHERE id=?1", q.i64(0));
}

// Entry flag that the Extref variants below set or clear.
constexpr uint32_t kBackLinked = 0x20;

// An entry of another partition (not its root) becomes an external
// reference first.
int MakeExtref(Target& t) {
  if (t.e.flags & kEntryPartitionRoot) return kNoSuchEntry;
  if (t.e.partition == kPartitionExternal) return kOk;
  // The snapshot follows the table, since RawValue issues its stamps for the partition named here.
  t.e.partition = kPartitionExternal;
  return SetEntryField(t, "UPDATE entry SET partition=?2 WHERE id=?1", kPartitionExternal);
}

// An external reference's flags and class: `keepClass` gives one that has
// none the class Unknown.
int Extref(Target& t, uint32_t setFlags, uint32_t clearFlags, bool keepClass) {
  if (int st = MakeExtref(t)) return st;
  uint32_t cls = t.e.classId;
  if (keepClass && cls == kNoClass)
    if (int st = ClassNamed(t.s, u"Unknown", &cls)) return st;
  if (!keepClass) cls = kNoClass;
  // Bits are set first and cleared afterwards, so a bit given in both arguments ends up clear.
  // Flags 0x21 with 0x20 to clear become 0x01.
  Stmt u(t.s.db(), "UPDATE entry SET class=?2,flags=(flags|?3)&~?4 WHERE id=?1");
  return Changed(t.s, u.bindU(1, t.e.id).bindU(2, cls).bindU(3, setFlags)
                          .bindU(4, clearFlags).exec());
}

// The first two keep a class so that the cleared flag is the only fault; ExtrefLinkedNoClass does
// the reverse and sets the flag while taking the class away.
int ExtrefNotPresent(Target& t) { return Extref(t, 0, kEntryPresent, true); }
int ExtrefUnlinked(Target& t) { return Extref(t, 0, kBackLinked, true); }
int ExtrefLinkedNoClass(Target& t) { return Extref(t, kBackLinked, 0, false); }

int ExtrefServerNoKey(Target& t) {
  if (int st = Extref(t, kBackLinked, 0, true)) return st;
  // Must come after Extref, which writes the class from the snapshot and would undo this one.
  if (int st = SetClassNamed(t, u"YCP Server")) return st;
  uint32_t attr;
  if (int st = Attr(t.s, u"Public Key", &attr)) return st;
  int st = DeleteValues(t, attr, nullptr);
  return st == kNoSuchEntry ? kOk : st;
}

// MakeExtref is enough here: flags and class stay as they were, and the added value is the fault.
int ExtrefExtraValue(Target& t) {
  if (int st = MakeExtref(t)) return st;
  uint32_t attr;
  if (int st = Attr(t.s, u"Description", &attr)) return st;
  return RawValue(t, attr, EncodeString(u"planted"), nullptr);
}

int StaleReference(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Reference", &attr)) return st;
  return RawValue(t, attr, EncodeU32(t.e.parent), nullptr);
}

// Changes the store's top entry, whichever target is given.
int WrongVRootClass(Target& t) {
  uint32_t cls;
  if (int st = ClassNamed(t.s, u"Unknown", &cls)) return st;
  return SetField(t.s, t.s.topId(), "UPDATE entry SET class=?2 WHERE id=?1", cls);
}

// A row of the list of those that refer to the entry, naming the parent and
// a value ID no value has.
int UnbackedReference(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Group Membership", &attr)) return st;
  // With 42 as the highest value ID the row names 1000042; an empty value table gives 1000000.
  Stmt s(t.s.db(),
         "INSERT INTO reference(target,source,attr,value) VALUES(?1,?2,?3,"
         "(SELECT coalesce(max(id),0)+1000000 FROM value))");
  return s.bindU(1, t.e.id).bindU(2, t.e.parent).bindU(3, attr).exec();
}

// One kind of fault: what its target and second argument have to be, and the function that plants
// it.
struct FaultRow {
  Fault kind;
  // True when the target must be the root entry of a partition.
  bool onPartition;
  int (*apply)(Target&);
  FaultOther other = FaultOther::kNone;
};

constexpr FaultOther kEntryArg = FaultOther::kEntry, kAttrArg = FaultOther::kAttribute;

// Row searches by kind, so the order of the rows is free. A row without a fourth member takes no
// second argument.
const FaultRow kFaults[] = {
    {Fault::kFutureStamp, false, FutureStamp, kAttrArg},
    {Fault::kBadClass, false, BadClass},
    {Fault::kBadContainment, false, BadContainment},
    {Fault::kNoMandatory, false, NoMandatory},
    {Fault::kNoNamingValue, false, NoNamingValue},
    {Fault::kOrphan, false, Orphan},
    {Fault::kSecondRoot, false, SecondRoot},
    {Fault::kEmptyName, false, EmptyName},
    {Fault::kDamagedValue, false, DamagedValue, kAttrArg},
    {Fault::kBadSyntax, false, BadSyntax},
    {Fault::kDanglingReference, false, DanglingReference},
    {Fault::kUnindexedReference, false, UnindexedReference},
    {Fault::kDuplicateAcl, false, DuplicateAcl},
    {Fault::kObituary, false, Obituary},
    {Fault::kOldAddress, false, OldAddress},
    {Fault::kPartitionRecord, true, PartitionRecordRoot},
    {Fault::kRingNoOwnValue, true, RingNoOwnValue},
    {Fault::kRingAbsentServer, true, RingAbsentServer},
    {Fault::kRingStaleRemoteId, true, RingStaleRemoteId},
    {Fault::kRingExtraServer, true, RingExtraServer, kEntryArg},
    {Fault::kRingNotPresentServer, true, RingNotPresentServer, kEntryArg},
    {Fault::kRingImpostor, true, RingImpostor, kEntryArg},
    {Fault::kRingTwoMasters, true, RingTwoMasters},
    {Fault::kSubrefFlag, true, SubrefFlag},
    {Fault::kRingOversize, true, RingOversize},
    {Fault::kWrongAddress, false, WrongAddress},
    {Fault::kFutureBindery, false, FutureBindery},
    {Fault::kUnknownClass, false, UnknownClass},
    {Fault::kNotPresentValues, false, NotPresentValues},
    {Fault::kUndefinedAttribute, false, UndefinedAttribute},
    {Fault::kShortKey, false, ShortKey},
    {Fault::kBackLinkNoServer, false, BackLinkNoServer},
    {Fault::kIllegalReplica, false, IllegalReplica},
    {Fault::kBadIdInList, false, BadIdInList},
    {Fault::kNamingFlagInvalid, false, NamingFlagInvalid},
    {Fault::kAliasClass, false, AliasClass, kEntryArg},
    {Fault::kStaleModStamp, false, StaleModStamp},
    {Fault::kDuplicateInheritedAcl, false, DuplicateInheritedAcl},
    {Fault::kParentNotContainer, false, ParentNotContainer},
    {Fault::kNotEffectiveClass, false, NotEffectiveClass},
    {Fault::kDisallowedAttribute, false, DisallowedAttribute},
    {Fault::kNoObjectClass, false, NoObjectClass},
    {Fault::kDeletedClassValue, false, DeletedClassValue},
    {Fault::kBaseClassFlag, false, BaseClassFlag},
    {Fault::kSubrefHoldsEntries, true, SubrefHoldsEntries},
    {Fault::kForeignPartition, false, ForeignPartition},
    {Fault::kExtrefNotPresent, false, ExtrefNotPresent},
    {Fault::kExtrefUnlinked, false, ExtrefUnlinked},
    {Fault::kExtrefLinkedNoClass, false, ExtrefLinkedNoClass},
    {Fault::kExtrefServerNoKey, false, ExtrefServerNoKey},
    {Fault::kExtrefExtraValue, false, ExtrefExtraValue},
    {Fault::kStaleReference, false, StaleReference},
    {Fault::kWrongVRootClass, false, WrongVRootClass},
    {Fault::kUnbackedReference, false, UnbackedReference},
    {Fault::kNoSuperclassValue, false, NoSuperclassValue},
};
// Compares the number of rows only. A kind listed twice would pass while another is missing, and
// Row would find just the first of the two.
static_assert(std::size(kFaults) == kFaultCount, "one row per kind");

const FaultRow* Row(Fault kind) {
  for (const FaultRow& r : kFaults)
    if (r.kind == kind) return &r;
  return nullptr;
}

}  // namespace

bool FaultOnPartition(Fault kind) {
  const FaultRow* r = Row(kind);
  return r && r->onPartition;
}

// An unknown kind is answered with kNone here and with false in FaultOnPartition; plant is where
// it becomes an error.
FaultOther FaultOtherArgument(Fault kind) {
  const FaultRow* r = Row(kind);
  return r ? r->other : FaultOther::kNone;
}

int DamageBuilder::plant(Fault kind, uint32_t target, uint32_t other) {
  const FaultRow* row = Row(kind);
  if (!row) return kInvalidParameter;
  // Opened before the entry is read, so the snapshot and the changes belong to one write. Each
  // error returns without commit(), so that half a fault, such as the first of two ACL values, is
  // not kept.
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  Target t{store_, {}, other};
  if (int st = Entries(store_).get(target, &t.e)) return st;
  if (int st = row->apply(t)) return st;
  return w.commit();
}

}  // namespace treestore
