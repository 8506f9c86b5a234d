// Writes the fixture set of one older store format with that format's own
// store code (make_fixtures.sh builds it against the commit where the format
// was current): the sample tree, a second partition with a ring of two
// servers, values of several syntaxes, an object ACL where the schema has
// one, a stream value, users with passwords, a removed entry and value and
// an external reference. Only calls every older store has are used; where
// the store makes entries whole (entry_rules.h), as its writers then did.
//
// Usage: write_fixture DATA_DIR
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/users.h"
#include "treestore/values.h"
#if __has_include("treestore/entry_rules.h")
#include "treestore/entry_rules.h"
#define FIXTURE_WHOLE_ENTRIES 1
#endif

namespace {

using namespace treestore;

// The passwords of the fixture's users: the test logs in with them.
constexpr const char* kAdminPassword = "fixture-admin";
constexpr const char* kUserPassword = "fixture-user";
constexpr const char* kSellerPassword = "fixture-seller";
constexpr const char kScript[] = "MAP ROOT S:=SALES\n";

int Fail(const char* what, int st) {
  std::fprintf(stderr, "write_fixture: %s: %d\n", what, st);
  return 1;
}

uint32_t Id(Store& s, bool isClass, const char16_t* name) {
  uint32_t id = 0;
  Schema(s).findByName(isClass, name, &id);
  return id;
}

int Put(Store& s, uint32_t entry, uint32_t attr, std::vector<uint8_t> data, int64_t* id = nullptr,
        uint32_t flags = kValuePresent) {
  ValueRecord v;
  v.entry = entry;
  v.attr = attr;
  v.flags = flags;
  v.data = std::move(data);
  int st = Values(s).insert(&v);
  if (id) *id = v.id;
  return st;
}

int Add(Store& s, uint32_t parent, const char16_t* cls, const char16_t* rdn, uint32_t partition,
        uint32_t flags, uint32_t* id) {
  EntryRecord e;
  e.rdn = rdn;
  e.classId = Id(s, true, cls);
  e.partition = partition;
  e.flags = flags;
  int st = Entries(s).insertChild(parent, &e);
  *id = e.id;
  return st;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_fixture DATA_DIR\n");
    return 2;
  }
  std::unique_ptr<DataDir> dir;
  if (int st = DataDir::open(argv[1], true, &dir)) return Fail("data directory", st);
  std::unique_ptr<Store> store;
  StoreOptions o;
  o.create = true;
  if (int st = Store::open(*dir, "", o, &store)) return Fail("open", st);
  Store& s = *store;

  SeedOptions seed;
  seed.adminPassword = kAdminPassword;
  seed.userPassword = kUserPassword;
  seed.passwordIterations = 1000;
  SeedResult r;
  if (int st = SeedSampleTree(s, seed, &r)) return Fail("seed", st);

  // A stream attribute of the organisation's own, as an administrator
  // would define it.
  AttributeDef script;
  script.name = u"Login Script";
  script.syntax = kSynStream;
  if (int st = Schema(s).createAttribute(&script)) return Fail("stream attribute", st);

  // "OU=Sales" as a partition of its own, mastered by the server, with a
  // user in it.
  uint32_t salesId = 0;
  if (int st = Add(s, r.organisation, u"Organizational Unit", u"OU=Sales", 0, kEntryPresent, &salesId))
    return Fail("sales", st);
  if (int st = Put(s, salesId, Id(s, false, u"OU"), EncodeString(u"Sales"))) return Fail("OU", st);
  EntryRecord sales;
  if (int st = Entries(s).get(salesId, &sales)) return Fail("sales record", st);
  PartitionRecord p;
  if (int st = Partitions(s).insert(&p)) return Fail("partition", st);
  p.root = sales.id;
  if (int st = Partitions(s).update(p)) return Fail("partition root", st);
  sales.partition = p.id;
  sales.flags |= kEntryPartitionRoot;
  if (int st = Entries(s).update(sales)) return Fail("sales root", st);
  ReplicaRecord master;
  master.partition = p.id;
  master.server = r.server;
  master.number = 1;
  if (int st = Partitions(s).setReplica(master)) return Fail("ring", st);
  uint32_t seller = 0;
  if (int st = Add(s, sales.id, u"User", u"CN=Seller", 0, kEntryPresent, &seller)) return Fail("seller", st);
  if (int st = Put(s, seller, Id(s, false, u"CN"), EncodeString(u"Seller"))) return Fail("CN", st);
  if (int st = Users(s).setPassword(seller, kSellerPassword, 1000)) return Fail("password", st);
  if (int st = Put(s, r.group, Id(s, false, u"Member"), EncodeU32(seller))) return Fail("member", st);
  if (int st = Put(s, seller, Id(s, false, u"Group Membership"), EncodeU32(r.group)))
    return Fail("membership", st);

  if (int st = Put(s, r.organisation, Id(s, false, u"Description"), EncodeString(u"Sales and depots")))
    return Fail("description", st);
  int64_t stream = 0;
  if (int st = Put(s, seller, script.id, {}, &stream)) return Fail("script", st);
  if (int st = Values(s).createStream(stream)) return Fail("stream", st);
  if (int st = Values(s).writeStream(stream, 0, kScript, std::strlen(kScript)))
    return Fail("stream data", st);

  // A second server holding "OU=Sales" as a read/write replica.
  const uint32_t cn = Id(s, false, u"CN");
  uint32_t second = 0;
  if (int st = Add(s, r.organisation, u"YCP Server", u"CN=SERVER2", 0, kEntryPresent, &second))
    return Fail("second server", st);
  if (int st = Put(s, second, cn, EncodeString(u"SERVER2"))) return Fail("second CN", st);
  ReplicaRecord readWrite;
  readWrite.partition = p.id;
  readWrite.server = second;
  readWrite.type = 1;
  readWrite.number = 2;
  if (int st = Partitions(s).setReplica(readWrite)) return Fail("second ring value", st);
  // A user removed, with its name value no longer present, and a removed
  // description of the user.
  uint32_t former = 0;
  if (int st = Add(s, r.organisation, u"User", u"CN=Former", 0, 0, &former)) return Fail("former", st);
  if (int st = Put(s, former, cn, EncodeString(u"Former"), nullptr, 0)) return Fail("former CN", st);
  if (int st = Put(s, r.user, Id(s, false, u"Description"), EncodeString(u"gone"), nullptr, 0))
    return Fail("removed description", st);
  // A user held elsewhere, known here as an external reference, that the
  // group names.
  uint32_t elsewhere = 0;
  if (int st = Add(s, r.organisation, u"User", u"CN=Elsewhere", kPartitionExternal, kEntryPresent,
                   &elsewhere))
    return Fail("external reference", st);
  if (int st = Put(s, r.group, Id(s, false, u"Member"), EncodeU32(elsewhere))) return Fail("member", st);

  // Where the schema has object ACLs: the user may write the organisation's
  // descriptions, stored as these sets kept them (privileges, protected
  // attribute, trustee).
  if (uint32_t acl = Id(s, false, u"ACL")) {
    if (int st = Put(s, r.organisation, acl, Words({0x2, Id(s, false, u"Description"), r.user})))
      return Fail("ACL", st);
  }
#ifdef FIXTURE_WHOLE_ENTRIES
  if (int st = CompleteEntries(s)) return Fail("whole entries", st);
#endif
  return 0;
}
