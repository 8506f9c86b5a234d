// The sample network (servers.h): three trees built store by store, each
// entry on its partition's master and carried to the other replicas by
// synchronisation, then opened as servers.
//
// The order follows what each step needs: a replica is planted (its root
// alone) before a sync fills it, and a ring value names a server object and
// a remote root that exist by then. A holds the root of T0 but gets the
// server objects from B's "O=Org"; C, holding no data of "O=Org", knows them
// as external references, as does F, which holds no replica of T1.
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../agent/builtin_schema.h"
#include "dirclient/servers.h"
#include "sample_cache.h"
#include "sample_schema.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/split.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/values.h"

namespace {

using treestore::AddTreeRootRights;
using treestore::CompleteEntries;
using treestore::DataDir;
using treestore::EncodeAcl;
using treestore::EncodeString;
using treestore::EncodeTypedName;
using treestore::EncodeU32;
using treestore::Entries;
using treestore::EntryCursor;
using treestore::EntryRecord;
using treestore::kAttrRootReference;
using treestore::kDatabaseNotFound;
using treestore::JoinName;
using treestore::kEntryAlias;
using treestore::kEntryRightsId;
using treestore::kEntryExists;
using treestore::kEntryPartitionRoot;
using treestore::kEntryPresent;
using treestore::kInconsistent;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchClass;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::kPartitionExternal;
using treestore::kBrowseEntryRight;
using treestore::kSupervisorEntryRight;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::SeedOptions;
using treestore::SeedResult;
using treestore::SettleExternalReference;
using treestore::Store;
using treestore::StoreOptions;
using treestore::SyncReport;
using treestore::TimeStamp;
using treestore::Utf16ToUtf8;
using treestore::ValueRecord;
using treestore::Values;
using treestore::ReachCrashPoint;
using treestore::kNicknameReplica;
using treestore::kNoSuchValue;
using treestore::kValuePresent;

struct HostAddress {
  uint32_t type;
  std::string bytes;
};

// A TCP address: port (network order), then the IPv4 address.
HostAddress Tcp(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  const char bytes[6] = {char(port >> 8), char(port & 0xff), char(a), char(b), char(c), char(d)};
  return {TKC_ADDRESS_TCP, std::string(bytes, 6)};
}

// The servers of the network; D is an object only.
enum Host { kA, kB, kC, kD, kE, kF, kG, kHosts };

// The local server: A, or G in the graft layout. Its data directory is the
// configuration's local one, and its tree root reference marks the build
// whole.
Host LocalHost(uint32_t layout) { return layout == TREE_SAMPLE_LAYOUT_GRAFT ? kG : kA; }

// The clock a host's store stamps with while the network is built, in
// seconds from the real one: each tree a second behind the tree built after
// it. Merged or grafted, a tree's entries keep their stamps beside the other
// tree's, and a test may copy one onto a new entry: T1's stamps (merge) and
// G's (graft) follow every stamp of the tree they join, and no stamp lies
// ahead of the clock the servers run on once the network is built.
int32_t BuildClockOffset(Host h) {
  switch (h) {
    case kE:
    case kF: return -1;
    case kG: return 0;
    default: return -2;  // T0
  }
}

// Below othersDir, the folder of A when another server is the local one.
constexpr char kAFolder[] = "a";

// G's second server object in the graft layout: an object only, which a
// test adds to G's root ring for the single-server check.
constexpr char16_t kGraftSecondServer[] = u"H";

struct HostRow {
  const char16_t* name;
  const char* folder;  // below othersDir; null: the local directory (A) or none (D)
  uint32_t idBase;
  const char16_t* tree;
  const char16_t* organisation;
  uint32_t version;
};

const HostRow kHostRows[kHosts] = {
    {u"A", nullptr, 0x00100000, u"" TREE_SAMPLE_T0, u"Org", TREE_SERVER_VERSION},
    {u"B", "b", 0x00200000, u"" TREE_SAMPLE_T0, u"Org", TREE_SERVER_VERSION},
    {u"C", "c", 0x00300000, u"" TREE_SAMPLE_T0, u"Org", TREE_SERVER_VERSION},
    {u"D", nullptr, 0, u"" TREE_SAMPLE_T0, u"Org", TREE_SERVER_VERSION},
    {u"E", "e", 0x00500000, u"" TREE_SAMPLE_T1, u"TOrg", TREE_SAMPLE_E_VERSION},
    {u"F", "f", 0x00600000, u"" TREE_SAMPLE_T1, u"TOrg", TREE_SERVER_VERSION},
    {u"G", "g", 0x00700000, u"" TREE_SAMPLE_T2, u"GOrg", TREE_SERVER_VERSION},
};

std::vector<HostAddress> AddressesOf(Host h) {
  switch (h) {
    case kA: return {Tcp(10, 0, 0, 1, 524)};
    case kB: return {Tcp(10, 0, 0, 2, 524)};
    case kC: return {Tcp(10, 0, 0, 3, 524)};
    case kD: return {Tcp(10, 0, 0, 4, 524)};
    case kE:
      return {Tcp(127, 0, 0, 1, 8524),
              {TKC_ADDRESS_QTX, std::string(TREE_SAMPLE_E_QTX, 12)}};
    case kF: return {Tcp(10, 0, 1, 6, 524)};
    default: return {Tcp(10, 0, 2, 7, 524)};
  }
}

std::u16string Typed(const char16_t* type, const std::u16string& value) {
  return std::u16string(type) + u"=" + value;
}

// The typed full name of the object `cn` in the host's organisation.
std::u16string InOrganisation(Host h, const char16_t* cn) {
  const HostRow& r = kHostRows[h];
  return u"CN=" + std::u16string(cn) + u".O=" + r.organisation + u".T=" + r.tree;
}

// The server object's typed full name.
std::u16string ServerName(Host h) { return InOrganisation(h, kHostRows[h].name); }

void PutU32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

// A Network Address value: type, length, the address bytes.
std::vector<uint8_t> NetAddressValue(const HostAddress& a) {
  std::vector<uint8_t> v;
  PutU32(&v, a.type);
  PutU32(&v, uint32_t(a.bytes.size()));
  v.insert(v.end(), a.bytes.begin(), a.bytes.end());
  return v;
}

// The server's referral (tree/referral.h layout).
std::vector<uint8_t> Referral(Host h) {
  std::vector<HostAddress> all = AddressesOf(h);
  std::vector<uint8_t> r;
  PutU32(&r, uint32_t(all.size()));
  for (const HostAddress& a : all) {
    while (r.size() % 4) r.push_back(0);
    std::vector<uint8_t> v = NetAddressValue(a);
    r.insert(r.end(), v.begin(), v.end());
  }
  return r;
}

// Key material in the layout the directory's key values have: version 1,
// algorithm 4, five 16-bit lengths at 16..24 (the first one used), the key
// bytes from 28 on. Drawn at random: no key is built in.
int KeyValue(std::vector<uint8_t>* out) {
  constexpr uint16_t kKeyBytes = 64;
  std::vector<uint8_t> v(28 + kKeyBytes, 0);
  v[0] = 1;
  v[4] = 4;
  v[16] = uint8_t(kKeyBytes);
  if (RAND_bytes(v.data() + 28, kKeyBytes) != 1) return DS_ERR_NO_MEMORY;
  *out = std::move(v);
  return DS_OK;
}

// Whether the store holds entries below its top beside the fixed ones.
int HoldsTree(Store& store, bool* holds) {
  *holds = false;
  EntryCursor top(store, EntryCursor::Order::kChildren, store.topId());
  EntryRecord e;
  int st;
  for (st = top.first(&e); st == kOk; st = top.next(&e))
    if (e.id != store.schemaRootId() && e.id != store.pseudoServerId()) {
      *holds = true;
      return kOk;
    }
  return st == kNoSuchEntry ? kOk : st;
}

struct Node {
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> store;
  uint32_t root = 0;  // the tree root's entry ID
};

class Builder {
 public:
  Builder(const TreeSampleConfig& c, const std::string* paths)
      : config_(c), paths_(paths), local_(LocalHost(c.layout)) {}
  int run();

 private:
  Store& S(Host h) { return *nodes_[h].store; }

  int id(Host h, const std::u16string& dn, uint32_t* out) {
    return Entries(S(h)).resolve(dn, out);
  }
  int attr(Host h, const char16_t* name, uint32_t* out) {
    int st = Schema(S(h)).findByName(false, name, out);
    return st == kNoSuchEntry ? kNoSuchAttribute : st;
  }
  int add(Host h, uint32_t parent, const char16_t* cls, const std::u16string& rdn,
          uint32_t partition, uint32_t flags, uint32_t* out);
  int value(Host h, uint32_t entry, const char16_t* attribute, std::vector<uint8_t> data);
  // A container (its naming value comes when it is made whole).
  int container(Host h, uint32_t parent, const char16_t* cls, const char16_t* type,
                const std::u16string& name, uint32_t* out);
  // A new partition mastered here, rooted at a new container.
  int partitionRoot(Host h, uint32_t parent, const char16_t* cls, const char16_t* type,
                    const std::u16string& name, uint32_t* partition, uint32_t* root);
  // A server's entry: its naming value (dots in the name escaped in its
  // relative name) and its addresses.
  int serverEntry(Host on, uint32_t parent, const char16_t* cls, const std::u16string& name,
                  const std::vector<HostAddress>& addresses, uint32_t* out);
  // ... with the state, version and keys of a server of the directory.
  int directoryServer(Host on, uint32_t parent, const char16_t* cls, const std::u16string& name,
                      const std::vector<HostAddress>& addresses, uint32_t version, uint32_t* out);
  int serverObject(Host on, uint32_t organisation, Host h, uint32_t* out);
  // A non-present "Obituary" value: type, flags, stamp, the word at byte 16
  // (the entry a move names; a back link's primary obituary type) and the
  // one at byte 24 (the server a back link or a use names). A word naming
  // an entry must name one the store holds.
  int obituary(Host h, uint32_t entry, uint16_t type, uint16_t flags, const TimeStamp& when,
               uint32_t word16 = 0, uint32_t word24 = 0);
  int people(Host h, uint32_t organisation);
  struct Member {
    Host host;
    uint32_t type, number, remote;
  };
  // The ring of the master's partition, each member's object resolved there.
  int ring(Host master, uint32_t partition, const std::vector<Member>& members);
  // Copies a ring onto a subordinate reference (no sync reaches one).
  int copyRing(Host from, uint32_t fromPartition, Host to, uint32_t toPartition);
  // An external reference on `to` of the entry `dn` of `from`: same name,
  // class and creation stamp, with its naming and key values. Its parent must
  // be there.
  int externalReference(Host from, Host to, const std::u16string& dn, uint32_t* out);
  int sync(Host from, uint32_t partition, Host to);
  // PlantReplica, once the sender's entries are whole.
  int plant(Host from, uint32_t partition, Host to, uint32_t type, uint32_t* out);
  // The type the server's partition record gives its replica.
  int replicaType(Host h, uint32_t partition, uint32_t type);
  int treeRoot(Host h, uint32_t root);
  // The server's store names its tree root.
  int rootReference(Host h);

  int openStores();
  int buildT0();
  // What the replica repair reads beyond the layout (servers.h).
  int repairFixtures(uint32_t pA, uint32_t pBOrg, uint32_t pCSales);
  int buildT1();
  // The graft layout's T1: F the master of the root, E a read/write replica.
  int graftT1(uint32_t partition, uint32_t root);
  int buildT2();
  // The graft layout's additions to T2 (servers.h).
  int graftT2(uint32_t root, uint32_t organisation);

  const TreeSampleConfig& config_;
  const std::string* paths_;
  const Host local_;
  Node nodes_[kHosts];
  SeedOptions people_;
};

int Builder::add(Host h, uint32_t parent, const char16_t* cls, const std::u16string& rdn,
                 uint32_t partition, uint32_t flags, uint32_t* out) {
  EntryRecord e;
  int st = Schema(S(h)).findByName(true, cls, &e.classId);
  if (st) return st == kNoSuchEntry ? kNoSuchClass : st;
  e.rdn = rdn;
  e.partition = partition;
  e.flags = flags;
  if ((st = Entries(S(h)).insertChild(parent, &e))) return st;
  *out = e.id;
  return kOk;
}

int Builder::value(Host h, uint32_t entry, const char16_t* attribute, std::vector<uint8_t> data) {
  ValueRecord v;
  v.entry = entry;
  if (int st = attr(h, attribute, &v.attr)) return st;
  v.data = std::move(data);
  return Values(S(h)).insert(&v);
}

int Builder::container(Host h, uint32_t parent, const char16_t* cls, const char16_t* type,
                       const std::u16string& name, uint32_t* out) {
  return add(h, parent, cls, Typed(type, name), 0, kEntryPresent, out);
}

int Builder::partitionRoot(Host h, uint32_t parent, const char16_t* cls, const char16_t* type,
                           const std::u16string& name, uint32_t* partition, uint32_t* root) {
  PartitionRecord p;
  p.type = treestore::kReplicaMaster;
  if (int st = Partitions(S(h)).insert(&p)) return st;
  if (int st = add(h, parent, cls, Typed(type, name), p.id, kEntryPresent | kEntryPartitionRoot,
                   root))
    return st;
  // Read again: the root's stamp raised the record's last issued stamp.
  if (int st = Partitions(S(h)).get(p.id, &p)) return st;
  p.root = *root;
  if (int st = Partitions(S(h)).update(p)) return st;
  *partition = p.id;
  return kOk;
}

int Builder::serverEntry(Host on, uint32_t parent, const char16_t* cls,
                         const std::u16string& name, const std::vector<HostAddress>& addresses,
                         uint32_t* out) {
  int st = add(on, parent, cls, JoinName({Typed(u"CN", name)}), 0, kEntryPresent, out);
  if (st) return st;
  for (const HostAddress& a : addresses)
    if ((st = value(on, *out, u"Network Address", NetAddressValue(a)))) return st;
  return kOk;
}

int Builder::directoryServer(Host on, uint32_t parent, const char16_t* cls,
                             const std::u16string& name, const std::vector<HostAddress>& addresses,
                             uint32_t version, uint32_t* out) {
  int st = serverEntry(on, parent, cls, name, addresses, out);
  if (st || (st = value(on, *out, u"Status", EncodeU32(2))) ||  // up
      (st = value(on, *out, u"DS Revision", EncodeU32(version))))
    return st;
  std::vector<uint8_t> key;
  if ((st = KeyValue(&key)) || (st = value(on, *out, u"Public Key", key))) return st;
  if ((st = KeyValue(&key)) || (st = value(on, *out, u"Private Key", key))) return st;
  return kOk;
}

int Builder::serverObject(Host on, uint32_t organisation, Host h, uint32_t* out) {
  const HostRow& r = kHostRows[h];
  return directoryServer(on, organisation, u"YCP Server", r.name, AddressesOf(h), r.version, out);
}

int Builder::obituary(Host h, uint32_t entry, uint16_t type, uint16_t flags,
                      const TimeStamp& when, uint32_t word16, uint32_t word24) {
  std::vector<uint8_t> v;
  PutU32(&v, uint32_t(type) | uint32_t(flags) << 16);
  PutU32(&v, 0);
  PutU32(&v, when.seconds);
  PutU32(&v, uint32_t(when.replica) | uint32_t(when.event) << 16);
  PutU32(&v, word16);
  PutU32(&v, 0);
  PutU32(&v, word24);
  PutU32(&v, 0);
  ValueRecord o;
  o.entry = entry;
  if (int st = attr(h, u"Obituary", &o.attr)) return st;
  o.flags = 0;  // an obituary is never a present value
  o.data = std::move(v);
  return Values(S(h)).insert(&o);
}

int Builder::people(Host h, uint32_t organisation) {
  SeedOptions o = people_;
  o.organisation = kHostRows[h].organisation;
  // Each tree's administrator has a password of his own.
  if (h == kE) o.adminPassword = config_.t1AdminPassword;
  if (h == kG) o.adminPassword = config_.t2AdminPassword;
  // The user's password is the sample tree's alone, and the local tree's
  // in the graft layout (G's), so that its tools meet an ordinary user too.
  const bool graftLocal = h == kG && config_.layout == TREE_SAMPLE_LAYOUT_GRAFT;
  if (h != kB && !graftLocal) o.userPassword.clear();
  SeedResult r;
  return SeedOrganisationPeople(S(h), organisation, o, &r);
}

int Builder::ring(Host master, uint32_t partition, const std::vector<Member>& members) {
  for (const Member& m : members) {
    ReplicaRecord r;
    r.partition = partition;
    if (int st = id(master, ServerName(m.host), &r.server)) return st;
    r.type = m.type;
    r.number = m.number;
    r.remoteId = m.remote;
    r.referral = Referral(m.host);
    if (int st = Partitions(S(master)).setReplica(r)) return st;
  }
  return kOk;
}

int Builder::copyRing(Host from, uint32_t fromPartition, Host to, uint32_t toPartition) {
  // The master's values as they are, stamps and all: the copy holds the
  // same values, which a sync then matches when the reference becomes a
  // replica.
  PartitionRecord pf, pt;
  uint32_t attrFrom = 0, attrTo = 0;
  int st;
  if ((st = Partitions(S(from)).get(fromPartition, &pf)) ||
      (st = Partitions(S(to)).get(toPartition, &pt)) ||
      (st = Schema(S(from)).findByNickname(kNicknameReplica, &attrFrom)) ||
      (st = Schema(S(to)).findByNickname(kNicknameReplica, &attrTo)))
    return st;
  ValueRecord v;
  for (st = Values(S(from)).firstOf(pf.root, attrFrom, &v); st == kOk;
       st = Values(S(from)).next(v, &v)) {
    ReplicaRecord r;
    std::u16string dn;
    if (!(v.flags & kValuePresent)) continue;
    if (int rc = DecodeReplica(v.data.data(), v.data.size(), &r)) return rc;
    if (int rc = Entries(S(from)).distinguishedName(r.server, &dn)) return rc;
    if (int rc = id(to, dn, &r.server)) return rc;
    ValueRecord copy;
    copy.entry = pt.root;
    copy.attr = attrTo;
    copy.cts = v.cts;
    copy.mts = v.mts;
    copy.data = EncodeReplica(r);
    if (int rc = Values(S(to)).insert(&copy)) return rc;
  }
  return st == kNoSuchValue || st == kNoSuchAttribute ? kOk : st;
}

int Builder::externalReference(Host from, Host to, const std::u16string& dn, uint32_t* out) {
  uint32_t theirs;
  if (int st = CompleteEntries(S(from))) return st;  // its naming value is there
  if (int st = id(from, dn, &theirs)) return st;
  EntryRecord e, def;
  if (int st = Entries(S(from)).get(theirs, &e)) return st;
  if (int st = Entries(S(from)).get(e.classId, &def)) return st;
  size_t dot = dn.find(u'.');
  uint32_t parent = S(to).topId();
  if (dot != std::u16string::npos) {
    if (int st = id(to, dn.substr(dot + 1), &parent)) return st;
  }
  EntryRecord mine;
  if (int st = Schema(S(to)).findByName(true, def.rdn, &mine.classId)) return st;
  mine.rdn = e.rdn;
  mine.cts = e.cts;
  mine.mts = e.cts;
  mine.partition = kPartitionExternal;
  mine.flags = kEntryPresent;
  if (int st = Entries(S(to)).insertChild(parent, &mine)) return st;
  // The naming value, and the server's public key that every copy of a
  // server object carries.
  std::u16string type = e.rdn.substr(0, e.rdn.find(u'='));
  for (const std::u16string& name : {type, std::u16string(u"Public Key")}) {
    uint32_t a, b;
    if (attr(from, name.c_str(), &a) || attr(to, name.c_str(), &b)) continue;
    ValueRecord v;
    int st = Values(S(from)).firstOf(theirs, a, &v);
    if (st == kNoSuchAttribute) continue;
    if (st) return st;
    ValueRecord n;
    n.entry = mine.id;
    n.attr = b;
    n.flags = v.flags;
    n.cts = v.cts;
    n.mts = v.mts;
    n.data = v.data;
    if ((st = Values(S(to)).insert(&n))) return st;
  }
  if (int st = Entries(S(to)).get(mine.id, &mine)) return st;
  if (int st = SettleExternalReference(S(to), &mine)) return st;
  if (int st = Entries(S(to)).update(mine)) return st;
  *out = mine.id;
  return kOk;
}

int Builder::plant(Host from, uint32_t partition, Host to, uint32_t type, uint32_t* out) {
  if (int st = CompleteEntries(S(from))) return st;
  return PlantReplica(S(from), partition, S(to), type, out);
}

int Builder::sync(Host from, uint32_t partition, Host to) {
  SyncReport report;
  // What the sender wrote since is made whole first (entry_rules.h).
  if (int st = CompleteEntries(S(from))) return st;
  if (int st = SyncPartition(S(from), partition, S(to), &report)) return st;
  // The sample has no conflicts and nothing it cannot place.
  return report.conflicts || report.unresolved ? kInconsistent : kOk;
}

int Builder::replicaType(Host h, uint32_t partition, uint32_t type) {
  PartitionRecord p;
  if (int st = Partitions(S(h)).get(partition, &p)) return st;
  p.type = type;
  return Partitions(S(h)).update(p);
}

int Builder::treeRoot(Host h, uint32_t root) {
  nodes_[h].root = root;
  // The local server's is the build's completion mark, written once every
  // store committed.
  if (h == local_) return kOk;
  return rootReference(h);
}

int Builder::rootReference(Host h) {
  ValueRecord v;
  v.entry = S(h).pseudoServerId();
  v.attr = kAttrRootReference;
  v.data = EncodeU32(nodes_[h].root);
  return Values(S(h)).insert(&v);
}

int Builder::openStores() {
  for (int h = 0; h < kHosts; ++h) {
    if (paths_[h].empty()) continue;
    Node& n = nodes_[h];
    if (int st = DataDir::open(paths_[h], true, &n.dir)) return st;
    StoreOptions o;
    o.create = true;
    o.idBase = kHostRows[h].idBase;
    o.clockOffset = BuildClockOffset(Host(h));
    if (int st = Store::open(*n.dir, "", o, &n.store)) return st;
    bool holds = false;
    if (int st = HoldsTree(*n.store, &holds)) return st;
    if (holds) return kEntryExists;  // not a new network
    // One transaction per store: the build is one write of each file.
    if (int st = n.store->begin()) return st;
    if (int st = SeedSchema(*n.store)) return st;
    // A new set holds every built-in definition of its agent, as the
    // agent's own create gives it; the variant schemas are planted later,
    // so what they drop on purpose stays dropped.
    if (int st = treeagent::InstallBuiltInSchema(*n.store)) return st;
    if (int st = PlantClusterSchema(*n.store)) return st;
    if (int st = PlantPrintManagerClass(*n.store)) return st;
  }
  return kOk;
}

int Builder::buildT0() {
  const std::u16string tree = kHostRows[kA].tree;
  const std::u16string root = u"T=" + tree, org = u"O=Org." + root;
  // The root partition on A, with a plain container.
  uint32_t pA, aRoot, depot;
  int st;
  if ((st = partitionRoot(kA, S(kA).topId(), u"Tree Root", u"T", tree, &pA, &aRoot)) ||
      (st = AddTreeKey(S(kA), aRoot)) || (st = AddTreeRootRights(S(kA), aRoot)) ||
      (st = container(kA, aRoot, u"Organization", u"O", u"Depot", &depot)) ||
      (st = treeRoot(kA, aRoot)))
    return st;
  uint32_t pB, pC;
  if ((st = plant(kA, pA, kB, treestore::kReplicaReadWrite, &pB)) || (st = sync(kA, pA, kB)) ||
      (st = plant(kA, pA, kC, treestore::kReplicaReadOnly, &pC)) || (st = sync(kA, pA, kC)))
    return st;
  uint32_t bRoot, cRoot;
  if ((st = id(kB, root, &bRoot)) || (st = id(kC, root, &cRoot)) ||
      (st = treeRoot(kB, bRoot)) || (st = treeRoot(kC, cRoot)))
    return st;

  // "O=Org" on B: the server objects and the people.
  uint32_t pBOrg, bOrg;
  if ((st = partitionRoot(kB, bRoot, u"Organization", u"O", u"Org", &pBOrg, &bOrg))) return st;
  for (Host h : {kA, kB, kC, kD}) {
    uint32_t object;
    if ((st = serverObject(kB, bOrg, h, &object))) return st;
    if (h == kB && (st = S(kB).setLocalServer(object))) return st;
  }
  // The partition's root holds the rights its entries inherit from above
  // it: the tree root's.
  if ((st = people(kB, bOrg)) ||
      (st = value(kB, bOrg, u"Inherited ACL", EncodeAcl(bRoot, kEntryRightsId, kBrowseEntryRight))))
    return st;
  uint32_t pAOrg, pCOrg, aOrg, cOrg;
  if ((st = plant(kB, pBOrg, kA, treestore::kReplicaReadWrite, &pAOrg)) ||
      (st = plant(kB, pBOrg, kC, treestore::kReplicaSubordinate, &pCOrg)) ||
      (st = id(kA, org, &aOrg)) || (st = id(kC, org, &cOrg)))
    return st;
  if ((st = ring(kB, pBOrg, {{kB, treestore::kReplicaMaster, 1, bOrg}, {kA, treestore::kReplicaReadWrite, 2, aOrg},
                             {kC, treestore::kReplicaSubordinate, 3, cOrg}})) ||
      (st = sync(kB, pBOrg, kA)))
    return st;
  // The administrator manages the whole tree: the root names him as a
  // healthy tree's does (C, holding no data of "O=Org", gets him as an
  // external reference with the root).
  uint32_t aAdmin;
  if ((st = id(kA, u"CN=admin." + org, &aAdmin)) ||
      (st = value(kA, aRoot, u"ACL", EncodeAcl(aAdmin, kEntryRightsId, kSupervisorEntryRight))))
    return st;
  uint32_t self;
  if ((st = id(kA, ServerName(kA), &self)) || (st = S(kA).setLocalServer(self))) return st;
  for (Host h : {kA, kB, kC, kD}) {
    if ((st = externalReference(kB, kC, ServerName(h), &self))) return st;
    if (h == kC && (st = S(kC).setLocalServer(self))) return st;
  }
  if ((st = copyRing(kB, pBOrg, kC, pCOrg))) return st;

  // The root's ring, now that A knows every server. With the root on B, B
  // takes the master's place and A B's, on both records.
  const bool rootOnB = config_.layout == TREE_SAMPLE_LAYOUT_ROOT_ON_B;
  if (rootOnB && ((st = replicaType(kA, pA, treestore::kReplicaReadWrite)) || (st = replicaType(kB, pB, treestore::kReplicaMaster))))
    return st;
  if ((st = ring(kA, pA, {{kA, rootOnB ? treestore::kReplicaReadWrite : treestore::kReplicaMaster, 1, aRoot},
                          {kB, rootOnB ? treestore::kReplicaMaster : treestore::kReplicaReadWrite, 2, bRoot},
                          {kC, treestore::kReplicaReadOnly, 3, cRoot}})) ||
      (st = sync(kA, pA, kB)) || (st = sync(kA, pA, kC)))
    return st;

  // "OU=Sales" on C.
  uint32_t pCSales, cSales, pBSales, pASales, bSales, aSales;
  if ((st = partitionRoot(kC, cOrg, u"Organizational Unit", u"OU", u"Sales", &pCSales,
                          &cSales)) ||
      (st = plant(kC, pCSales, kB, treestore::kReplicaReadWrite, &pBSales)) ||
      (st = plant(kC, pCSales, kA, treestore::kReplicaSubordinate, &pASales)) ||
      (st = id(kB, u"OU=Sales." + org, &bSales)) || (st = id(kA, u"OU=Sales." + org, &aSales)))
    return st;
  if ((st = ring(kC, pCSales, {{kC, treestore::kReplicaMaster, 1, cSales}, {kB, treestore::kReplicaReadWrite, 2, bSales},
                               {kA, treestore::kReplicaSubordinate, 3, aSales}})) ||
      (st = sync(kC, pCSales, kB)) || (st = copyRing(kC, pCSales, kA, pASales)))
    return st;
  return repairFixtures(pA, pBOrg, pCSales);
}

int Builder::repairFixtures(uint32_t pA, uint32_t pBOrg, uint32_t pCSales) {
  const std::u16string root = u"T=" + std::u16string(kHostRows[kA].tree);
  const std::u16string org = u"O=Org." + root, sales = u"OU=Sales." + org;
  int st;
  // On B's "O=Org", which A holds too: a legacy server, a clustered one, a
  // server named by its address, and an alias of the administrator.
  uint32_t bOrg, object, admin, alias;
  if ((st = id(kB, org, &bOrg)) ||
      (st = serverEntry(kB, bOrg, u"Legacy Server", u"L", {Tcp(10, 0, 0, 8, 524)}, &object)) ||
      (st = directoryServer(kB, bOrg, kClusterServerClass, u"Cluster", {Tcp(10, 0, 0, 10, 524)},
                            TREE_SERVER_VERSION, &object)) ||
      (st = value(kB, object, u"QRV:Volumes", EncodeString(u"CLUSTER_VOL"))) ||
      (st = directoryServer(kB, bOrg, u"YCP Server", u"10.0.0.9", {Tcp(10, 0, 0, 9, 524)},
                            TREE_SERVER_VERSION, &object)) ||
      (st = id(kB, u"CN=admin." + org, &admin)) ||
      (st = add(kB, bOrg, u"User", u"CN=Chief", 0, kEntryPresent | kEntryAlias, &alias)) ||
      (st = value(kB, alias, u"Aliased Object Name", EncodeU32(admin))) ||
      (st = sync(kB, pBOrg, kA)))
    return st;

  // A user of "OU=Sales" (on C and B), a member of a group of A's "O=Depot":
  // A knows him as an external reference, and B and C get the group with
  // the root partition.
  uint32_t cSales, seller, aSeller, depot, staff;
  if ((st = id(kC, sales, &cSales)) ||
      (st = add(kC, cSales, u"User", u"CN=Seller", 0, kEntryPresent, &seller)) ||
      (st = sync(kC, pCSales, kB)) ||
      (st = externalReference(kC, kA, u"CN=Seller." + sales, &aSeller)) ||
      (st = id(kA, u"O=Depot." + root, &depot)) ||
      (st = container(kA, depot, u"Group", u"CN", u"Staff", &staff)) ||
      (st = value(kA, staff, u"Member", EncodeU32(aSeller))) || (st = sync(kA, pA, kB)) ||
      (st = sync(kA, pA, kC)))
    return st;
  // The reference's back link on the user it stands for, made on his
  // master: the server holding the reference (A) and A's ID of it.
  uint32_t cServerA;
  if ((st = id(kC, ServerName(kA), &cServerA))) return st;
  std::vector<uint8_t> link;
  PutU32(&link, cServerA);
  PutU32(&link, aSeller);
  if ((st = value(kC, seller, u"Back Link", std::move(link))) || (st = sync(kC, pCSales, kB)))
    return st;

  // An external reference of a user no server holds any more, and the
  // obituaries of both: a move (to Seller) with its back link to B, a use
  // by B, a rename and a move of the tree by A.
  EntryRecord gone, seen;
  uint32_t aSales, aServer, bServer;
  if ((st = id(kA, sales, &aSales)) || (st = id(kA, ServerName(kA), &aServer)) ||
      (st = id(kA, ServerName(kB), &bServer)) ||
      (st = Schema(S(kA)).findByName(true, u"User", &gone.classId)))
    return st;
  gone.rdn = u"CN=Gone";
  gone.flags = 0;
  if ((st = SettleExternalReference(S(kA), &gone)) ||  // not present: no class
      (st = Entries(S(kA)).insertChild(aSales, &gone)) ||
      (st = Entries(S(kA)).get(aSeller, &seen)) ||
      (st = obituary(kA, gone.id, 2, 0x1, gone.cts, aSeller)) ||
      (st = obituary(kA, gone.id, 6, 0x2, gone.cts, 2, bServer)) ||
      (st = obituary(kA, gone.id, 12, 0x0, gone.cts, 0, bServer)) ||
      (st = obituary(kA, aSeller, 5, 0x3, seen.cts)) ||
      (st = obituary(kA, aSeller, 4, 0x4, seen.cts)) ||
      (st = obituary(kA, aSeller, 10, 0x0, seen.cts, aServer)))
    return st;

  // A's own list of IDs (nickname 14) on its pseudo-server entry, which no
  // sync carries: its server object and "O=Depot".
  std::vector<uint8_t> ids;
  PutU32(&ids, aServer);
  PutU32(&ids, depot);
  return value(kA, S(kA).pseudoServerId(), u"ID List", std::move(ids));
}

int Builder::buildT1() {
  const std::u16string tree = kHostRows[kE].tree;
  uint32_t p, root, org, graft, e, f;
  int st;
  if ((st = partitionRoot(kE, S(kE).topId(), u"Tree Root", u"T", tree, &p, &root)) ||
      (st = AddTreeKey(S(kE), root)) || (st = treeRoot(kE, root)) ||
      (st = container(kE, root, u"Organization", u"O", u"TOrg", &org)) ||
      (st = container(kE, org, u"Organizational Unit", u"OU", u"Graft", &graft)) ||
      (st = serverObject(kE, org, kE, &e)) || (st = S(kE).setLocalServer(e)) ||
      (st = serverObject(kE, org, kF, &f)) || (st = people(kE, org)) ||
      (st = AddTreeRootRights(S(kE), root)))
    return st;
  if (config_.layout == TREE_SAMPLE_LAYOUT_GRAFT) return graftT1(p, root);
  if ((st = ring(kE, p, {{kE, treestore::kReplicaMaster, 1, root}}))) return st;
  // F holds no replica: its tree is external references down to its object.
  const std::u16string troot = u"T=" + tree, torg = u"O=TOrg." + troot;
  uint32_t fRoot, fOrg, fSelf;
  if ((st = externalReference(kE, kF, troot, &fRoot)) || (st = treeRoot(kF, fRoot)) ||
      (st = externalReference(kE, kF, torg, &fOrg)) ||
      (st = externalReference(kE, kF, ServerName(kF), &fSelf)))
    return st;
  return S(kF).setLocalServer(fSelf);
}

int Builder::graftT1(uint32_t p, uint32_t root) {
  // As T0's root on B: planted on F, then the types swapped on both records
  // and the ring written on E, which the sync carries to F.
  const std::u16string troot = u"T=" + std::u16string(kHostRows[kE].tree);
  uint32_t pF, fRoot, fSelf;
  int st;
  if ((st = plant(kE, p, kF, treestore::kReplicaReadWrite, &pF)) || (st = sync(kE, p, kF)) ||
      (st = id(kF, troot, &fRoot)) || (st = treeRoot(kF, fRoot)) ||
      (st = replicaType(kE, p, treestore::kReplicaReadWrite)) || (st = replicaType(kF, pF, treestore::kReplicaMaster)) ||
      (st = ring(kE, p, {{kF, treestore::kReplicaMaster, 1, fRoot}, {kE, treestore::kReplicaReadWrite, 2, root}})) ||
      (st = sync(kE, p, kF)) || (st = id(kF, ServerName(kF), &fSelf)))
    return st;
  return S(kF).setLocalServer(fSelf);
}

int Builder::buildT2() {
  const std::u16string tree = kHostRows[kG].tree;
  uint32_t p, root, org, g;
  int st;
  if ((st = partitionRoot(kG, S(kG).topId(), u"Tree Root", u"T", tree, &p, &root)) ||
      (st = AddTreeKey(S(kG), root)) || (st = treeRoot(kG, root)) ||
      (st = container(kG, root, u"Organization", u"O", u"GOrg", &org)) ||
      (st = serverObject(kG, org, kG, &g)) || (st = S(kG).setLocalServer(g)) ||
      (st = people(kG, org)) || (st = AddTreeRootRights(S(kG), root)) ||
      (st = ring(kG, p, {{kG, treestore::kReplicaMaster, 1, root}})))
    return st;
  return config_.layout == TREE_SAMPLE_LAYOUT_GRAFT ? graftT2(root, org) : int(kOk);
}

int Builder::graftT2(uint32_t root, uint32_t organisation) {
  // A server object without a server, as D in T0.
  uint32_t object;
  int st = directoryServer(kG, organisation, u"YCP Server", kGraftSecondServer,
                           {Tcp(10, 0, 2, 8, 524)}, TREE_SERVER_VERSION, &object);
  if (st) return st;
  // Values naming the root, which a graft must find when the root moves:
  // both roles cover the whole tree.
  const std::u16string roles = u"CN=Tulvane Roles.O=" +
                               std::u16string(kHostRows[kG].organisation) + u".T=" +
                               kHostRows[kG].tree;
  for (const char16_t* role : {u"Tulvane Administrator", u"Tulvane Operator"}) {
    uint32_t r;
    if ((st = id(kG, u"CN=" + std::u16string(role) + u"." + roles, &r)) ||
        (st = value(kG, r, u"rbsTrusteeOf", EncodeTypedName(1, 1, root))))
      return st;
  }
  return kOk;
}

int Builder::run() {
  people_.adminPassword = config_.adminPassword;
  if (config_.userPassword) people_.userPassword = config_.userPassword;
  if (config_.passwordIterations) people_.passwordIterations = config_.passwordIterations;
  int st;
  if ((st = openStores()) || (st = buildT0()) || (st = buildT1()) || (st = buildT2()) ||
      (st = PlantSampleSchema(config_.schemaFixture, S(kA), S(kE))))
    return st;
  // The graft's trees let the grafted root's children stand below a domain.
  if (config_.layout == TREE_SAMPLE_LAYOUT_GRAFT)
    for (Host h : {kE, kF, kG})
      if ((st = PlantGraftSchema(S(h)))) return st;
  // The stores in order, then the local server's root reference last marks
  // the network whole. A build that ended before it left the local tree
  // without it, and the next build starts again from nothing.
  for (Node& n : nodes_)
    if (n.store && ((st = CompleteEntries(*n.store)) || (st = n.store->commit()))) return st;
  ReachCrashPoint("network");
  if ((st = rootReference(local_))) return st;
  for (Node& n : nodes_)
    if (n.store && (st = n.store->close())) return st;
  return kOk;
}

// Whether the local server's directory holds a tree, and whether it names
// its tree root (the mark of a whole network).
int DirectoryHoldsTree(const std::string& path, bool* holds, bool* whole) {
  *holds = *whole = false;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return kOk;
  std::unique_ptr<DataDir> dir;
  int st = DataDir::open(path, false, &dir);
  if (st == kDatabaseNotFound) return kOk;
  if (st) return st;
  std::unique_ptr<Store> store;
  st = Store::open(*dir, "", StoreOptions{}, &store);
  if (st == kDatabaseNotFound) return kOk;
  if (st) return st;
  if ((st = HoldsTree(*store, holds))) return st;
  ValueRecord v;
  st = Values(*store).firstOf(store->pseudoServerId(), kAttrRootReference, &v);
  *whole = st == kOk;
  return st == kNoSuchAttribute ? kOk : st;
}

// The stores of a build that never finished go, each server's current set.
int RemoveStores(const std::string* paths) {
  for (int h = 0; h < kHosts; ++h) {
    std::error_code ec;
    if (paths[h].empty() || !std::filesystem::exists(paths[h], ec)) continue;
    std::unique_ptr<DataDir> dir;
    std::string set;
    int st = DataDir::open(paths[h], false, &dir);
    if (st == kDatabaseNotFound) continue;
    if (st || (st = dir->current(&set))) return st;
    if (dir->exists(set) && (st = dir->remove(set))) return st;
  }
  return kOk;
}

int32_t* Slot(TreeSampleNetwork* n, Host h) {
  switch (h) {
    case kA: return &n->a;
    case kB: return &n->b;
    case kC: return &n->c;
    case kE: return &n->e;
    case kF: return &n->f;
    case kG: return &n->g;
    default: return nullptr;
  }
}

// The server's name as its store has it: a graft or a join moved its
// object into another tree.
int StoredName(const std::string& path, Host h, std::u16string* name) {
  *name = ServerName(h);
  std::unique_ptr<DataDir> dir;
  if (int st = DataDir::open(path, false, &dir)) return st;
  StoreOptions o;
  o.readOnly = true;
  std::unique_ptr<Store> store;
  if (int st = Store::open(*dir, "", o, &store)) return st;
  return store->localServer() ? Entries(*store).distinguishedName(store->localServer(), name)
                              : int(kOk);
}

int OpenServers(const TreeSampleConfig& c, const std::string* paths, TreeSampleNetwork* n) {
  for (Host h : {kA, kB, kC, kE, kF, kG}) {
    std::u16string own;
    if (int st = StoredName(paths[h], h, &own)) return st;
    std::string name;
    if (Utf16ToUtf8(own, &name)) return DS_ERR_INVALID;
    // Every server names its tree's administrator (who has the rights on
    // it); the local one the one of the configuration when one is given.
    std::string admin;
    if (Utf16ToUtf8(u"admin." + std::u16string(kHostRows[h].organisation), &admin))
      return DS_ERR_INVALID;
    TreeServerConfig config{};
    config.dataDir = paths[h].c_str();
    config.serverName = name.c_str();
    config.adminName = h == LocalHost(c.layout) && c.adminName ? c.adminName : admin.c_str();
    if (int st = TreeServerOpen(&config, Slot(n, h), nullptr)) return st;
    for (const HostAddress& a : AddressesOf(h))
      if (int st = TreeServerAddAddress(*Slot(n, h), a.type, uint32_t(a.bytes.size()),
                                        a.bytes.data()))
        return st;
    if (int st = TreeServerSetVersion(*Slot(n, h), kHostRows[h].version, 0)) return st;
  }
  // The graft's target tree is reached through F, its root's master.
  if (c.layout != TREE_SAMPLE_LAYOUT_GRAFT)
    if (int st = TreeServerSetOnline(n->f, 0)) return st;
  return TreeServerSetLocal(*Slot(n, LocalHost(c.layout)));
}

// Whether no server of the network has a data directory yet: a copy goes
// only where a build would start from nothing.
bool NoDataDirectories(const std::string* paths) {
  for (int h = 0; h < kHosts; ++h) {
    std::unique_ptr<DataDir> dir;
    if (!paths[h].empty() && DataDir::open(paths[h], false, &dir) != kDatabaseNotFound)
      return false;
  }
  return true;
}

// The users a build gives a password, each with the one of the
// configuration (Builder::people).
std::vector<sample_cache::UserPassword> SamplePasswords(const TreeSampleConfig& c) {
  std::vector<sample_cache::UserPassword> users = {
      {InOrganisation(kB, u"admin"), c.adminPassword},
      {InOrganisation(kE, u"admin"), c.t1AdminPassword},
      {InOrganisation(kG, u"admin"), c.t2AdminPassword}};
  if (c.userPassword && *c.userPassword) {
    users.push_back({InOrganisation(kB, u"user"), c.userPassword});
    if (c.layout == TREE_SAMPLE_LAYOUT_GRAFT)
      users.push_back({InOrganisation(kG, u"user"), c.userPassword});
  }
  return users;
}

int Build(const TreeSampleConfig& config, const std::string* paths) {
  Builder b(config, paths);
  return b.run();
}

// Builds the network into empty directories, or copies the one a test run
// keeps for this configuration (sample_cache.h).
int BuildOrCopy(const TreeSampleConfig& config, const std::string* paths) {
  const std::string entry = sample_cache::EntryFor(config);
  if (entry.empty() || !NoDataDirectories(paths)) return Build(config, paths);
  const std::vector<std::string> dirs(paths, paths + kHosts);
  const std::vector<sample_cache::UserPassword> users = SamplePasswords(config);
  const uint32_t iterations =
      config.passwordIterations ? config.passwordIterations : SeedOptions{}.passwordIterations;
  if (sample_cache::Take(entry, dirs, users, iterations)) return kOk;
  // The processes that want it at once wait for one of them to build it.
  sample_cache::BuildLock lock(entry);
  if (sample_cache::Take(entry, dirs, users, iterations)) return kOk;
  const std::set<std::string> present = sample_cache::Present(dirs);
  int st = Build(config, paths);
  if (st == kOk) sample_cache::Keep(entry, dirs, present);
  return st;
}

}  // namespace

extern "C" int TreeNetworkBuildSample(const TreeSampleConfig* config,
                                      TreeSampleNetwork* network) {
  if (!config || !network || !config->localDir || !*config->localDir || !config->othersDir ||
      !*config->othersDir)
    return DS_ERR_BAD_ARGUMENT;
  for (const char* password :
       {config->adminPassword, config->t1AdminPassword, config->t2AdminPassword})
    if (!password || !*password) return DS_ERR_BAD_ARGUMENT;
  // Checked before the build, whose schema fixture is planted last.
  if (config->schemaFixture > TREE_SAMPLE_SCHEMA_IMPORT || config->layout > TREE_SAMPLE_LAYOUT_GRAFT)
    return DS_ERR_BAD_ARGUMENT;
  TreeSampleNetwork n{-1, -1, -1, -1, -1, -1, 0};
  std::string paths[kHosts];
  const Host local = LocalHost(config->layout);
  for (int h = 0; h < kHosts; ++h)
    if (kHostRows[h].folder) paths[h] = std::string(config->othersDir) + "/" + kHostRows[h].folder;
  if (local != kA) paths[kA] = std::string(config->othersDir) + "/" + kAFolder;
  paths[local] = config->localDir;
  bool holds = false, whole = false;
  int st = DirectoryHoldsTree(paths[local], &holds, &whole);
  if (st == kOk && holds && !whole) {
    st = RemoveStores(paths);
    holds = false;
  }
  if (st == kOk && !holds) {
    std::error_code ec;
    if (std::filesystem::create_directories(config->othersDir, ec))
      std::filesystem::permissions(config->othersDir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    if (ec) return DS_ERR_BAD_ARGUMENT;
    st = BuildOrCopy(*config, paths);
    n.built = 1;
  }
  if (st == kOk) st = OpenServers(*config, paths, &n);
  if (st) {
    TreeNetworkCloseSample(&n);
    return st;
  }
  *network = n;
  return DS_OK;
}

extern "C" int TreeNetworkBuildSampleOnePassword(const char* localDir, const char* othersDir,
                                                 const char* adminPassword,
                                                 uint32_t passwordIterations, uint32_t layout,
                                                 TreeSampleNetwork* network) {
  TreeSampleConfig config{};
  config.localDir = localDir;
  config.othersDir = othersDir;
  config.adminPassword = adminPassword;
  config.t1AdminPassword = adminPassword;
  config.t2AdminPassword = adminPassword;
  config.passwordIterations = passwordIterations;
  config.layout = layout;
  return TreeNetworkBuildSample(&config, network);
}

extern "C" int TreeNetworkCloseSample(TreeSampleNetwork* network) {
  if (!network) return DS_ERR_BAD_ARGUMENT;
  for (int32_t* s : {&network->g, &network->f, &network->e, &network->c, &network->b,
                     &network->a}) {
    if (*s >= 0) TreeServerClose(*s);
    *s = -1;
  }
  return DS_OK;
}
