// The containment extension against the real agent on a small schema.
//
//   containers (nicknames): Region 131, Division 134, Locality 129,
//     Group 125, Zone 186, domain 200
//   Leaf        contains Region                  -> gains domain
//   SelfHolder  contains itself and Locality     -> gains domain, keeps itself
//   Mixin       auxiliary, contains Region       -> untouched
//   Done        contains Division and domain     -> untouched
//   Loner       contains Loner only              -> untouched
//   Region      contains Zone (has a nickname)   -> gains domain
//   domain      contains Group                   -> gains domain and nothing
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/schema.h"
#include "output.h"
#include "schemaimport/containment.h"
#include "tree/agent.h"
#include "tree/paramstore.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace {

namespace ts = treestore;
using importtest::ArgsOf;
using importtest::Messages;

struct Started : ::testing::Environment {
  void SetUp() override {
    Pmx_ModHandle_t* module = nullptr;
    ASSERT_EQ(0, Pmx_ModGetHandle("treecore", &module));
    ASSERT_EQ(0, schemaInit(module, nullptr));
  }
  void TearDown() override { schemaExit(); }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Started);

constexpr uint32_t kAux = 0x200000;

struct ClassRow {
  const char16_t* name;
  int32_t nickname;
  uint32_t flags;
  std::vector<std::u16string> contains;
};

class ContainmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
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
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // Builds the store with the classes (containment by name) and a root
  // replica of the given type, then opens the agent and attaches.
  void Start(const std::vector<ClassRow>& classes, uint32_t rootType) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "schemaimport-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::string data = root_ + "/data";
    {
      std::unique_ptr<ts::DataDir> dir;
      ASSERT_EQ(ts::DataDir::open(data, true, &dir), ts::kOk);
      std::unique_ptr<ts::Store> s;
      ts::StoreOptions o;
      o.create = true;
      ASSERT_EQ(ts::Store::open(*dir, "", o, &s), ts::kOk);
      ts::Schema schema(*s);
      // Names first, so that rules may name any class of the set.
      for (const ClassRow& c : classes) {
        ts::ClassDef d;
        d.name = c.name;
        d.nickname = c.nickname;
        d.flags = c.flags;
        d.oid[0] = 0x06;  // 1.2.3.4
        d.oid[1] = 3;
        d.oid[2] = 0x2A;
        d.oid[3] = 0x03;
        d.oid[4] = 0x04;
        d.templates.push_back({0xFF000005u, 0xFF000007u, 3});
        ASSERT_EQ(schema.createClass(&d), ts::kOk);
        ids_[c.name] = d.id;
      }
      for (const ClassRow& c : classes) {
        ts::ClassDef d;
        ASSERT_EQ(schema.readClass(ids_[c.name], &d), ts::kOk);
        for (const auto& n : c.contains) d.rules[ts::kRuleContainment].push_back(ids_.at(n));
        ASSERT_EQ(schema.updateClass(d), ts::kOk);
      }
      ts::PartitionRecord p;
      p.id = 4;
      p.type = rootType;
      ASSERT_EQ(ts::Partitions(*s).insert(&p), ts::kOk);
      ts::EntryRecord e;
      e.rdn = u"O=org";
      e.classId = ts::kClassSchemaContainer;
      e.flags = ts::kEntryPresent;
      e.partition = 4;
      ASSERT_EQ(ts::Entries(*s).insertChild(s->topId(), &e), ts::kOk);
      p.root = e.id;
      ASSERT_EQ(ts::Partitions(*s).update(p), ts::kOk);
      ts::ValueRecord v;
      v.entry = s->pseudoServerId();
      v.attr = ts::kAttrRootReference;
      v.flags = ts::kValuePresent;
      v.data = ts::EncodeU32(e.id);
      ASSERT_EQ(ts::Values(*s).insert(&v), ts::kOk);
    }
    ASSERT_EQ(TreeParamSet("q7r.agent.datadir", data.c_str()), 0);
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
    ASSERT_EQ(0, orqAcquireLock());
    importtest::RecordOutput();
  }

  // The own containment of a class, as names, in rule order (the nothing
  // pseudo ID as "[nothing]").
  std::vector<std::u16string> Contains(const std::u16string& name) {
    std::vector<std::u16string> out;
    EXPECT_EQ(0, SetLock());
    SchemaH h;
    EXPECT_EQ(0, h.use(ids_.at(name)));
    for (unsigned i = 0; i < h.ruleBaseCount(RULE_CONTAINMENT); ++i) {
      unsigned id = h.ruleID(RULE_CONTAINMENT, i);
      if (id == kNothingPseudoID) {
        out.push_back(u"[nothing]");
        continue;
      }
      for (const auto& [n, x] : ids_)
        if (x == id) out.push_back(n);
    }
    ClrLock();
    return out;
  }

  std::string root_;
  std::map<std::u16string, uint32_t> ids_;
};

const std::vector<ClassRow> kSchema = {
    {u"Region", 131, 0, {u"Zone"}},
    {u"Division", 134, 0, {}},
    {u"Locality", 129, 0, {}},
    {u"Group", 125, 0, {}},
    {u"Zone", 186, 0, {}},
    {u"domain", 200, 0, {u"Group"}},
    {u"Leaf", -1, 0, {u"Region"}},
    {u"SelfHolder", -1, 0, {u"SelfHolder", u"Locality"}},
    {u"Mixin", -1, kAux, {u"Region"}},
    {u"Done", -1, 0, {u"Division", u"domain"}},
    {u"Loner", -1, 0, {u"Loner"}},
};

TEST_F(ContainmentTest, EveryClassAContainerMayHoldMayBeHeldByADomain) {
  Start(kSchema, 1);
  ASSERT_EQ(0, SchemaCircularContainment());
  struct Case {
    std::u16string cls;
    std::vector<std::u16string> contains;
  } cases[] = {
      {u"Leaf", {u"Region", u"domain"}},
      {u"SelfHolder", {u"SelfHolder", u"Locality", u"domain"}},
      {u"Region", {u"Zone", u"domain"}},
      {u"domain", {u"Group", u"domain", u"[nothing]"}},
      {u"Mixin", {u"Region"}},
      {u"Done", {u"Division", u"domain"}},
      {u"Loner", {u"Loner"}},
      {u"Zone", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.contains, Contains(c.cls)) << std::string(c.cls.begin(), c.cls.end());
  std::vector<std::string> changed = ArgsOf(151);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ((std::vector<std::string>{"Leaf", "Region", "SelfHolder", "domain"}), changed);
  ASSERT_FALSE(Messages().empty());
  EXPECT_EQ(150, Messages().front());
  EXPECT_EQ(156, Messages().back());

  // The rewrite keeps the rest of each definition.
  EXPECT_EQ(0, SetLock());
  SchemaH region;
  ASSERT_EQ(0, region.use(ids_.at(u"Region")));
  EXPECT_EQ(131, region.nickName());
  ASSERT_EQ(1u, region.templateBaseCount());
  EXPECT_EQ(3u, region.aclTemplate(0).privileges);
  unsigned char oid[32] = {};
  unsigned int used = 0;
  EXPECT_EQ(0, region.getOID(oid, sizeof oid, &used));
  EXPECT_EQ((std::vector<unsigned char>{0x06, 3, 0x2A, 0x03, 0x04}),
            std::vector<unsigned char>(oid, oid + used));
  SchemaH mixin;
  ASSERT_EQ(0, mixin.use(ids_.at(u"Mixin")));
  EXPECT_EQ(kAux, mixin.flags() & kAux);
  ClrLock();

  // A rerun finds nothing left to do.
  importtest::RecordOutput();
  ASSERT_EQ(0, SchemaCircularContainment());
  EXPECT_EQ((std::vector<int>{150, 156}), Messages());
  EXPECT_EQ((std::vector<std::u16string>{u"Region", u"domain"}), Contains(u"Leaf"));
}

TEST_F(ContainmentTest, RefusedWithoutWritableRootReplicaAndWithoutDomainClass) {
  struct Case {
    const char* what;
    uint32_t rootType;
    bool withDomain;
    int status;
    std::vector<int> messages;
  } cases[] = {
      {"read-only root", 2, true, -647, {150, 9, 36}},
      {"no domain class", 1, false, 0, {150, 149, 36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ClassRow> schema;
    for (const ClassRow& s : kSchema)
      if (c.withDomain || s.nickname != 200) {
        ClassRow copy = s;
        std::erase(copy.contains, u"domain");
        schema.push_back(copy);
      }
    Start(schema, c.rootType);
    int st = SchemaCircularContainment();
    EXPECT_NE(0, st);
    if (c.status) EXPECT_EQ(c.status, st);
    EXPECT_EQ(c.messages, Messages());
    EXPECT_EQ((std::vector<std::u16string>{u"Region"}), Contains(u"Leaf"));
    TearDown();
    ids_.clear();
    root_.clear();
  }
}

}  // namespace
