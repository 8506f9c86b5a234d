// The directory-level faults of DamageBuilder::plant, one function per kind
// in one table. Each writes through the store's own connection, past the
// checks that normally keep the fault out.
#include <algorithm>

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

constexpr uint32_t kDamagedFlag = 0x800000;
constexpr int64_t kDay = 86400;

struct Target {
  Store& s;
  EntryRecord e;
  uint32_t other;
};

int Changed(Store& s, int st) {
  if (st) return st;
  return s.db().changes() ? kOk : kNoSuchEntry;
}

int Attr(Store& s, const char16_t* name, uint32_t* id) {
  int st = Schema(s).findByName(false, name, id);
  return st == kNoSuchEntry ? kNoSuchAttribute : st;
}

TimeStamp At(int64_t seconds) {
  TimeStamp t;
  t.seconds = uint32_t(seconds);
  t.event = 1;
  return t;
}

// `sql` sets one column of entry ?1 to ?2; a literal, as the store keeps its
// statements by the text's address.
int SetEntryField(Target& t, const char* sql, int64_t v) {
  Stmt s(t.s.db(), sql);
  return Changed(t.s, s.bindU(1, t.e.id).bind(2, v).exec());
}

// A value written as it stands (no duplicate check, no back reference).
int RawValue(Target& t, uint32_t attr, const std::vector<uint8_t>& data, int64_t* id) {
  TimeStamp ts;
  if (int st = t.s.newTimeStamp(t.e.partition, &ts)) return st;
  Stmt s(t.s.db(),
         "INSERT INTO value(entry,attr,ord,flags,cts,mts,data,stream) VALUES(?1,?2,"
         "(SELECT coalesce(max(ord),0)+1 FROM value WHERE entry=?1 AND attr=?2),?3,?4,?4,?5,0)");
  s.bindU(1, t.e.id).bindU(2, attr).bindU(3, kValuePresent).bind(4, ts.packed());
  if (int st = s.bindBlob(5, data.data(), data.size()).exec()) return st;
  if (id) *id = t.s.db().lastRowId();
  return kOk;
}

// Deletes the entry's values of the attribute (with these bytes only, when
// given) and their back references; kNoSuchEntry when there were none.
int DeleteValues(Target& t, uint32_t attr, const std::vector<uint8_t>* data) {
  const char* const sql[] = {
      "DELETE FROM reference WHERE value IN (SELECT id FROM value WHERE "
      "entry=?1 AND attr=?2 AND (?3 IS NULL OR data=?3))",
      "DELETE FROM value WHERE entry=?1 AND attr=?2 AND (?3 IS NULL OR data=?3)"};
  int st = kOk;
  for (const char* text : sql) {
    Stmt s(t.s.db(), text);
    s.bindU(1, t.e.id).bindU(2, attr);
    if (data) s.bindBlob(3, data->data(), data->size());
    if ((st = s.exec())) return st;
  }
  return t.s.db().changes() ? kOk : kNoSuchEntry;
}

int FutureStamp(Target& t) {
  int64_t mts = At(t.s.now() + 365 * kDay).packed();
  if (int st = SetEntryField(t, "UPDATE entry SET mts=?2 WHERE id=?1", mts)) return st;
  Stmt s(t.s.db(), "UPDATE value SET mts=?2 WHERE entry=?1");
  return s.bindU(1, t.e.id).bind(2, mts).exec();
}

int BadClass(Target& t) {
  return SetEntryField(t, "UPDATE entry SET class=?2 WHERE id=?1", kMissingEntryId);
}

int BadContainment(Target& t) {
  EntryRecord parent;
  if (int st = Entries(t.s).get(t.e.parent, &parent)) return st;
  for (const char16_t* name : {u"rbsTask", u"Organizational Unit", u"Organization"}) {
    uint32_t id;
    ClassDef c;
    if (Schema(t.s).findByName(true, name, &id) || Schema(t.s).readClass(id, &c)) continue;
    const auto& allowed = c.rules[kRuleContainment];
    if (id != t.e.classId && !allowed.empty() &&
        std::find(allowed.begin(), allowed.end(), parent.classId) == allowed.end())
      return SetEntryField(t, "UPDATE entry SET class=?2 WHERE id=?1", id);
  }
  return kNoSuchClass;
}

int NoMandatory(Target& t) {
  ClassDef c;
  if (int st = Schema(t.s).readClass(t.e.classId, &c)) return st;
  for (uint32_t attr : c.rules[kRuleMandatory]) {
    int st = DeleteValues(t, attr, nullptr);
    if (st != kNoSuchEntry) return st;
  }
  return kNoSuchEntry;
}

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
  std::u16string rdn = t.e.rdn.substr(0, eq == std::u16string::npos ? 0 : eq) + u"=";
  Stmt s(t.s.db(), "UPDATE entry SET rdn=?2,rdn_key=?3,name_key='' WHERE id=?1");
  return Changed(t.s, s.bindU(1, t.e.id).bindText16(2, rdn).bindText16(3, FoldName(rdn)).exec());
}

int DamagedValue(Target& t) {
  Stmt s(t.s.db(), "UPDATE value SET flags=flags|?2 WHERE id=(SELECT id FROM value WHERE "
                   "entry=?1 ORDER BY attr,ord LIMIT 1)");
  return Changed(t.s, s.bindU(1, t.e.id).bindU(2, kDamagedFlag).exec());
}

int BadSyntax(Target& t) {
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
    if (Schema(t.s).attributeSyntax(attr, &syntax) != kOk) continue;
    if (syntax < kSynCEString || syntax > kSynNUString) continue;
    const uint8_t odd = 0x41;
    Stmt u(t.s.db(), "UPDATE value SET data=?2 WHERE id=?1");
    return Changed(t.s, u.bind(1, id).bindBlob(2, &odd, 1).exec());
  }
  return kNoSuchEntry;
}

int DanglingReference(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Group Membership", &attr)) return st;
  return RawValue(t, attr, EncodeU32(kMissingEntryId), nullptr);
}

int UnindexedReference(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Group Membership", &attr)) return st;
  ValueRecord v;
  v.entry = t.e.id;
  v.attr = attr;
  v.data = EncodeU32(t.e.parent);
  if (int st = Values(t.s).insert(&v)) return st;
  Stmt s(t.s.db(), "DELETE FROM reference WHERE value=?1");
  return Changed(t.s, s.bind(1, v.id).exec());
}

int DuplicateAcl(Target& t) {
  uint32_t attr, protectedAttr;
  if (int st = Attr(t.s, u"ACL", &attr)) return st;
  if (int st = Attr(t.s, u"CN", &protectedAttr)) return st;
  std::vector<uint8_t> acl = EncodeU32(t.e.parent);  // trustee, protected attribute, privileges
  for (uint32_t w : {protectedAttr, 0x1Fu}) {
    std::vector<uint8_t> b = EncodeU32(w);
    acl.insert(acl.end(), b.begin(), b.end());
  }
  for (int i = 0; i < 2; ++i)
    if (int st = RawValue(t, attr, acl, nullptr)) return st;
  return kOk;
}

int Obituary(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Obituary", &attr)) return st;
  std::vector<uint8_t> obit(32, 0);
  obit[0] = 4;  // old name, state 0 (not marked to be purged)
  TimeStamp when = At(t.s.now());
  for (int i = 0; i < 4; ++i) obit[8 + i] = uint8_t(when.seconds >> (8 * i));
  obit[14] = 1;  // event 1
  return RawValue(t, attr, obit, nullptr);
}

int OldAddress(Target& t) {
  uint32_t attr;
  if (int st = Attr(t.s, u"Network Address", &attr)) return st;
  Stmt s(t.s.db(), "UPDATE value SET mts=?3 WHERE entry=?1 AND attr=?2 AND (flags & 8)<>0");
  s.bindU(1, t.e.id).bindU(2, attr).bind(3, At(t.s.now() - 61 * kDay).packed());
  return Changed(t.s, s.exec());
}

int RootedPartition(Target& t, PartitionRecord* p) {
  return Partitions(t.s).byRoot(t.e.id, p);
}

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
  for (const ReplicaRecord& o : ring) r.number = std::max(r.number, o.number);
  ++r.number;
  r.referral = std::move(referral);
  return Partitions(t.s).setReplica(r);
}

int RingAbsentServer(Target& t) { return AddRingValue(t, kMissingEntryId, {0, 0, 0, 0}); }

int RingStaleRemoteId(Target& t) {
  PartitionRecord p;
  if (int st = RootedPartition(t, &p)) return st;
  std::vector<ReplicaRecord> ring;
  if (int st = Partitions(t.s).replicas(p.id, &ring)) return st;
  for (ReplicaRecord r : ring)
    if (r.server != t.s.localServer()) {
      r.remoteId = kMissingEntryId;
      return Partitions(t.s).setReplica(r);
    }
  return kNoSuchEntry;
}

int RingExtraServer(Target& t) {
  // Its referral: the server object's Network Address values.
  uint32_t attr;
  if (int st = Attr(t.s, u"Network Address", &attr)) return st;
  std::vector<uint8_t> referral(4, 0);
  uint32_t count = 0;
  ValueRecord v;
  int st;
  for (st = Values(t.s).firstOf(t.other, attr, &v); st == kOk; st = Values(t.s).next(v, &v)) {
    while (referral.size() % 4) referral.push_back(0);
    referral.insert(referral.end(), v.data.begin(), v.data.end());
    ++count;
  }
  if (st != kNoSuchValue && st != kNoSuchAttribute) return st;
  for (int i = 0; i < 4; ++i) referral[size_t(i)] = uint8_t(count >> (8 * i));
  EntryRecord server;
  if ((st = Entries(t.s).get(t.other, &server))) return st;
  return AddRingValue(t, t.other, std::move(referral));
}

struct FaultRow {
  Fault kind;
  bool onPartition;
  int (*apply)(Target&);
};

const FaultRow kFaults[] = {
    {Fault::kFutureStamp, false, FutureStamp},
    {Fault::kBadClass, false, BadClass},
    {Fault::kBadContainment, false, BadContainment},
    {Fault::kNoMandatory, false, NoMandatory},
    {Fault::kNoNamingValue, false, NoNamingValue},
    {Fault::kOrphan, false, Orphan},
    {Fault::kSecondRoot, false, SecondRoot},
    {Fault::kEmptyName, false, EmptyName},
    {Fault::kDamagedValue, false, DamagedValue},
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
    {Fault::kRingExtraServer, true, RingExtraServer},
};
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

int DamageBuilder::plant(Fault kind, uint32_t target, uint32_t other) {
  const FaultRow* row = Row(kind);
  if (!row) return kInvalidParameter;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  Target t{store_, {}, other};
  if (int st = Entries(store_).get(target, &t.e)) return st;
  if (int st = row->apply(t)) return st;
  return w.commit();
}

}  // namespace treestore
