/*
 * Builds a small tree on disk through the store classes, then hands the directory to the local
 * agent and logs in, so that tests reach the same data only through the agent's table. The
 * builder's store is gone before the agent opens the set. IDs noted while building are what tests
 * later pass to the read helpers, which take and drop their own shared hold. Teardown runs the
 * other way: holds, login, agent, store, then parameters and the directory.
 */
#include "fixture.h"

#include <stdlib.h>

#include <filesystem>

#include "tree/agent.h"
#include "tree/paramstore.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treeagent::test {

using treestore::AttributeDef;
using treestore::DataDir;
using treestore::DecodeString;
using treestore::EncodeString;
using treestore::EncodeU32;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kClassSchemaContainer;
using treestore::kEntryPresent;
using treestore::kOk;
using treestore::kSynCIString;
using treestore::kSynDistName;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::ValueRecord;
using treestore::Values;

// Widens byte by byte, so it suits ASCII literals only.
std::u16string U(const char* s) { return std::u16string(s, s + std::strlen(s)); }

std::vector<uint8_t> Bytes16(const std::u16string& s) { return EncodeString(s); }

static uint32_t Add(Store& s, uint32_t parent, const char* rdn, uint32_t partition = 0) {
  EntryRecord e;
  e.rdn = U(rdn);
  e.classId = kClassSchemaContainer;
  e.flags = kEntryPresent;
  e.partition = partition;
  EXPECT_EQ(Entries(s).insertChild(parent, &e), kOk);
  return e.id;
}

static void AddValue(Store& s, uint32_t entry, uint32_t attr, std::vector<uint8_t> data) {
  ValueRecord v;
  v.entry = entry;
  v.attr = attr;
  v.data = std::move(data);
  EXPECT_EQ(Values(s).insert(&v), kOk);
}

void CiaTest::SetUp() {
  // mkdtemp overwrites the XXXXXX in place, so afterwards the string itself is the new directory's
  // path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "treeagent-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  data_ = root_ + "/data";
  {
    // Declared before the store, so it is destroyed after it when the block ends.
    std::unique_ptr<DataDir> dir;
    ASSERT_EQ(DataDir::open(data_, true, &dir), kOk);
    std::unique_ptr<Store> s;
    StoreOptions o;
    o.create = true;
    ASSERT_EQ(Store::open(*dir, "", o, &s), kOk);
    top_ = s->topId();
    AttributeDef desc;
    desc.name = u"Description";
    desc.syntax = kSynCIString;
    ASSERT_EQ(Schema(*s).createAttribute(&desc), kOk);
    description_ = desc.id;
    AttributeDef see;
    see.name = u"See Also";
    see.syntax = kSynDistName;
    ASSERT_EQ(Schema(*s).createAttribute(&see), kOk);
    seeAlso_ = see.id;
    // Entry and partition refer to each other: the record goes in without a root, O=org is added
    // under partition 4, and the update then fills in its ID.
    PartitionRecord p;
    p.id = 4;
    ASSERT_EQ(Partitions(*s).insert(&p), kOk);
    org_ = Add(*s, top_, "O=org", 4);
    p.root = org_;
    ASSERT_EQ(Partitions(*s).update(p), kOk);
    a_ = Add(*s, org_, "CN=a");
    b_ = Add(*s, org_, "CN=b");
    c_ = Add(*s, org_, "CN=c");
    AddValue(*s, a_, description_, Bytes16(u"one"));
    AddValue(*s, a_, description_, Bytes16(u"two"));
    // The value is the ID of CN=b, so that entry has to exist by now.
    AddValue(*s, a_, seeAlso_, EncodeU32(b_));
    AddValue(*s, b_, description_, Bytes16(u"three"));
  }
  // Set before the open, which finds its data directory through this parameter.
  ASSERT_EQ(TreeParamSet("q7r.agent.datadir", data_.c_str()), 0);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  ASSERT_EQ(DDSLoginCIA(0x51A7, 85, &module_, &version_, &cia_), 0);
}

void CiaTest::TearDown() {
  // Still null when an assertion stopped the setup before the login.
  if (cia_) {
    // Drops holds a failed test left on this thread; endLock gives a nonzero status once none
    // remain.
    while (cia_->endLock() == 0) {
    }
    cia_->logout(&module_);
    DDSCloseLocalAgent();
    cia_->store->store->exit();
  }
  TreeParamSet("q7r.agent.datadir", nullptr);
  TreeParamSet("q7r.agent.ciaversion", nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// The login is not repeated: cia_ stays in use across the restart.
void CiaTest::Restart() {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(store().close(), 0);
  ASSERT_EQ(store().exit(), 0);
  ASSERT_EQ(store().state(), 0);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
}

std::u16string CiaTest::Rdn(uint32_t id) {
  Shared();
  Rec e;
  unsigned short buf[64];
  int st = entry().use(&e, id);
  if (st == 0) st = entry().rdn(&e, buf, 64);
  entry().free(&e);
  Unlock();
  // A status of -663 comes back as "error -663", so a test can compare failures like names.
  if (st) return U(("error " + std::to_string(st)).c_str());
  return std::u16string(buf, buf + std::char_traits<char16_t>::length((char16_t*)buf));
}

std::vector<std::u16string> CiaTest::Strings(uint32_t id, uint32_t attr) {
  std::vector<std::u16string> out;
  Shared();
  Rec e, v;
  if (entry().use(&e, id) == 0 && entry().getAttributeOf(&e, &v, attr) == 0) {
    // getAttributeOf already stands on the first value, hence the test at the end; a missing entry
    // or attribute gives an empty list.
    do {
      std::vector<uint8_t> d(value().size(&v));
      unsigned long got = 0;
      EXPECT_EQ(value().getData(&v, d.size(), &got, d.data()), 0);
      std::u16string s;
      EXPECT_EQ(DecodeString(d.data(), got, &s), kOk);
      out.push_back(s);
    } while (value().next(&v) == 0);
  }
  value().free(&v);
  entry().free(&e);
  Unlock();
  return out;
}

}  // namespace treeagent::test
