/*
 * Builds a small tree in a new temporary directory for each test, writing it straight through the
 * store classes, and then hands that directory to the local agent and attaches the layer to it.
 * The schema layer is started once for the whole test program by a global environment. The store
 * must be closed before the agent opens the same directory, so the building code sits in its own
 * block. Teardown goes the other way, from transaction and lock down to the files.
 */
#include "agent_fixture.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "agentaccess/dib.h"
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

namespace agenttest {

namespace ts = treestore;

namespace {

struct Started : ::testing::Environment {
  // The layer is started with a module handle, as a tool's start passes its own.
  void SetUp() override {
    Pmx_ModHandle_t* module = nullptr;
    ASSERT_EQ(0, Pmx_ModGetHandle("treecore", &module));
    ASSERT_EQ(0, schemaInit(module, nullptr));
  }
  void TearDown() override { schemaExit(); }
};
// The initialiser runs before main, so the environment is registered before the tests run.
// GoogleTest owns the object and deletes it; the variable exists only for this side effect.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Started);

// The store writes the new ID into the record, which is how it gets back to the caller. EXPECT is
// used because ASSERT cannot return from a non-void function.
uint32_t Add(ts::Store& s, uint32_t parent, const char16_t* rdn, uint32_t flags,
             uint32_t partition = 0) {
  ts::EntryRecord e;
  e.rdn = rdn;
  e.classId = ts::kClassSchemaContainer;
  e.flags = flags;
  e.partition = partition;
  EXPECT_EQ(ts::Entries(s).insertChild(parent, &e), ts::kOk);
  return e.id;
}

void AddValue(ts::Store& s, uint32_t entry, uint32_t attr, std::vector<uint8_t> data,
              uint32_t flags = ts::kValuePresent) {
  ts::ValueRecord v;
  v.entry = entry;
  v.attr = attr;
  v.flags = flags;
  v.data = std::move(data);
  EXPECT_EQ(ts::Values(s).insert(&v), ts::kOk);
}

}  // namespace

std::u16string Text(const unsigned short* s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s));
}

void AgentTest::SetUp() {
  // mkdtemp replaces the six X characters in place, so the name has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "agentaccess-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  data_ = root_ + "/data";
  {
    // Leaving the block destroys the store first and the directory object second, in reverse order
    // of declaration.
    std::unique_ptr<ts::DataDir> dir;
    ASSERT_EQ(ts::DataDir::open(data_, true, &dir), ts::kOk);
    std::unique_ptr<ts::Store> s;
    ts::StoreOptions o;
    o.create = true;
    ASSERT_EQ(ts::Store::open(*dir, "", o, &s), ts::kOk);
    top_ = s->topId();
    ts::AttributeDef desc;
    desc.name = u"Description";
    desc.syntax = ts::kSynCIString;
    ASSERT_EQ(ts::Schema(*s).createAttribute(&desc), ts::kOk);
    description_ = desc.id;
    ts::AttributeDef see;
    see.name = u"See Also";
    see.syntax = ts::kSynDistName;
    ASSERT_EQ(ts::Schema(*s).createAttribute(&see), ts::kOk);
    seeAlso_ = see.id;
    // Partition and root entry need each other's ID: the record goes in without a root, O=org is
    // added in partition 4, and the update then fills in the root.
    ts::PartitionRecord p;
    p.id = 4;
    p.type = 1;
    ASSERT_EQ(ts::Partitions(*s).insert(&p), ts::kOk);
    org_ = Add(*s, top_, u"O=org", ts::kEntryPresent, 4);
    p.root = org_;
    ASSERT_EQ(ts::Partitions(*s).update(p), ts::kOk);
    a_ = Add(*s, org_, u"CN=a", ts::kEntryPresent);
    b_ = Add(*s, org_, u"CN=b", 0);
    c_ = Add(*s, org_, u"CN=c", ts::kEntryPresent);
    AddValue(*s, a_, description_, ts::EncodeString(u"one"), 0);
    AddValue(*s, a_, description_, ts::EncodeString(u"two"));
    AddValue(*s, a_, seeAlso_, ts::EncodeU32(b_));
    // The pseudo-server entry names the tree root.
    AddValue(*s, s->pseudoServerId(), ts::kAttrRootReference, ts::EncodeU32(org_));
  }
  // Must come before the open, which is when the agent needs its directory.
  ASSERT_EQ(TreeParamSet("q7r.agent.datadir", data_.c_str()), 0);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  ASSERT_EQ(0, orqAcquireLock());
  ASSERT_NE(nullptr, CIA);
}

// Also runs after a failed SetUp or test, so the steps look at the state they find. The abort
// precedes ClrLock, which would otherwise commit an open transaction.
void AgentTest::TearDown() {
  if (WeAreTransacting) AbortTransaction();
  if (ChkLock()) ClrLock();
  ClrBusy();
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
  TheDIB.exit();
  orqReleaseLock();
  TreeParamSet("q7r.agent.datadir", nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// A failed ASSERT leaves only this function; Restart would carry on with its next step.
void AgentTest::CloseAgent() {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(TheDIB.close(), 0);
}

void AgentTest::OpenAgent() { ASSERT_EQ(DDSOpenLocalAgent(), 0); }

void AgentTest::Restart() {
  CloseAgent();
  ASSERT_EQ(TheDIB.exit(), 0);
  ASSERT_EQ(TheDIB.state(), 0);
  OpenAgent();
}

}  // namespace agenttest
