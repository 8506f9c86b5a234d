#include "import_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "output.h"
#include "schemaimport/attributes.h"
#include "schemaimport/classes.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "treestore/datadir.h"
#include "treestore/schema.h"
#include "treestore/status.h"

namespace importtest {
namespace ts = treestore;

namespace {

constexpr char kPassword[] = "imp0rt-Secret";
// 127.0.0.1:8524, port first, network order.
constexpr unsigned char kSourceAddress[6] = {0x21, 0x4C, 127, 0, 0, 1};

struct Started : ::testing::Environment {
  void SetUp() override {
    Pmx_ModHandle_t* module = nullptr;
    ASSERT_EQ(0, Pmx_ModGetHandle("treecore", &module));
    ASSERT_EQ(0, schemaInit(module, nullptr));
  }
  void TearDown() override { schemaExit(); }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Started);

int32_t Open(const std::string& dir, const char* tree, bool seed) {
  TreeServerConfig config{};
  config.dataDir = dir.c_str();
  config.create = 1;
  config.seedAdminPassword = seed ? kPassword : nullptr;
  config.treeName = tree;
  config.passwordIterations = 1000;
  int32_t server = -1;
  EXPECT_EQ(DS_OK, TreeServerOpen(&config, &server, nullptr));
  return server;
}

void Plant(const std::string& dir, const Planter& plant) {
  std::unique_ptr<ts::DataDir> d;
  ASSERT_EQ(ts::DataDir::open(dir, false, &d), ts::kOk);
  std::unique_ptr<ts::Store> s;
  ts::StoreOptions o;
  ASSERT_EQ(ts::Store::open(*d, "", o, &s), ts::kOk);
  plant(*s);
}

}  // namespace

void PlantAttribute(ts::Store& s, const std::u16string& name, uint32_t flags, uint32_t syntax,
                    uint32_t lower, uint32_t upper, unsigned char oidTag) {
  ts::AttributeDef a;
  a.name = name;
  a.flags = flags;
  a.syntax = syntax;
  a.lower = lower;
  a.upper = upper;
  a.oid = {0x06, 2, 0x2A, oidTag};
  ASSERT_EQ(ts::Schema(s).createAttribute(&a), ts::kOk);
}

// The tests give a source's flags as the wire carries them; the source
// server keeps them in its store's form and converts them as it sends. The
// auxiliary bit is given in the store's form (it is no wire bit at level 0).
void SourceFlagsToStoreForm(ts::Store& s, const std::vector<uint32_t>& seeded) {
  ts::Schema schema(s);
  auto planted = [&](bool isClass, std::vector<uint32_t>* ids) {
    ASSERT_EQ(ts::kOk, schema.list(isClass, ids));
    std::erase_if(*ids, [&](uint32_t id) {
      return std::find(seeded.begin(), seeded.end(), id) != seeded.end();
    });
  };
  std::vector<uint32_t> ids;
  planted(false, &ids);
  for (uint32_t id : ids) {
    ts::AttributeDef a;
    ASSERT_EQ(ts::kOk, schema.readAttribute(id, &a));
    a.flags = WireToLocalAttrFlags(a.flags);
    ASSERT_EQ(ts::kOk, schema.updateAttribute(a));
  }
  planted(true, &ids);
  for (uint32_t id : ids) {
    ts::ClassDef c;
    ASSERT_EQ(ts::kOk, schema.readClass(id, &c));
    c.flags = WireToLocalClassFlags(c.flags, false) | (c.flags & ts::kSfAuxiliary) | ts::kSfClass;
    ASSERT_EQ(ts::kOk, schema.updateClass(c));
  }
}

std::vector<uint32_t> Definitions(ts::Store& s) {
  ts::Schema schema(s);
  std::vector<uint32_t> attrs, classes;
  EXPECT_EQ(ts::kOk, schema.list(false, &attrs));
  EXPECT_EQ(ts::kOk, schema.list(true, &classes));
  attrs.insert(attrs.end(), classes.begin(), classes.end());
  return attrs;
}

void PlantClass(ts::Store& s, const std::u16string& name, uint32_t flags,
                const ClassRules& rules) {
  ts::Schema schema(s);
  ts::ClassDef c;
  c.name = name;
  c.flags = flags;
  c.oid = {0x06, 2, 0x2B, 1};
  const std::vector<std::u16string>* lists[5] = {&rules.super, &rules.contain, &rules.naming,
                                                 &rules.mandatory, &rules.optional};
  for (int t = 0; t < 5; ++t)
    for (const std::u16string& n : *lists[t]) {
      uint32_t id = 0;
      ASSERT_EQ(ts::kOk, schema.findByName(t <= 1, n, &id)) << std::string(n.begin(), n.end());
      c.rules[t].push_back(id);
    }
  ASSERT_EQ(ts::kOk, schema.createClass(&c));
}

std::vector<std::u16string> LocalRule(const std::u16string& cls, int rule) {
  std::vector<std::u16string> out;
  EXPECT_EQ(0, SetLock());
  SchemaH h;
  if (h.use(true, reinterpret_cast<const unsigned short*>(cls.c_str())) == 0) {
    for (unsigned k = 0; k < h.ruleBaseCount(RULE_TYPE(rule)); ++k) {
      SchemaH m;
      unsigned short name[kSchemaNameUnits] = {0};
      if (m.use(h.ruleID(RULE_TYPE(rule), k)) == 0 && m.getName(name) == 0)
        out.push_back(reinterpret_cast<const char16_t*>(name));
      else
        out.push_back(u"?");
    }
  }
  ClrLock();
  return out;
}

bool LocalClassFlags(const std::u16string& cls, uint32_t* flags) {
  EXPECT_EQ(0, SetLock());
  SchemaH h;
  int st = h.use(true, reinterpret_cast<const unsigned short*>(cls.c_str()));
  if (st == 0) *flags = h.flags();
  ClrLock();
  return st == 0;
}

void ImportTest::Start(const Planter& local, const Planter& source) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "schemaimport-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  const std::string localDir = root_ + "/local", sourceDir = root_ + "/source";
  int32_t l = Open(localDir, nullptr, true), s = Open(sourceDir, "SRCTREE", true);
  ASSERT_GE(l, 0);
  ASSERT_GE(s, 0);
  ASSERT_EQ(DS_OK, TreeServerClose(l));
  ASSERT_EQ(DS_OK, TreeServerClose(s));
  Plant(localDir, local);
  Plant(sourceDir, [&](ts::Store& st) {
    const std::vector<uint32_t> seeded = Definitions(st);
    source(st);
    SourceFlagsToStoreForm(st, seeded);
  });
  local_ = Open(localDir, nullptr, false);
  source_ = Open(sourceDir, "SRCTREE", false);
  ASSERT_GE(local_, 0);
  ASSERT_GE(source_, 0);
  ASSERT_EQ(DS_OK, TreeServerAddAddress(source_, TKC_ADDRESS_TCP, 6, kSourceAddress));
  ASSERT_EQ(DS_OK, TreeServerSetLocal(local_));
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  if (state != DDS_AGENT_STATE_OPEN) ASSERT_EQ(DS_OK, DDSOpenLocalAgent());
  ASSERT_EQ(0, orqAcquireLock());
  ASSERT_EQ(DS_OK, TKCCreateContext(nullptr, &context_));
  ASSERT_EQ(DS_OK, TKCSetContextFlags(context_, 0x86, 0));
  ASSERT_EQ(DS_OK, TKCConnectToAddress(context_, TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, 6,
                                       kSourceAddress));
  const char16_t admin[] = u".admin.org.SRCTREE.";
  ASSERT_EQ(DS_OK, TKCResolveName(context_, 0, reinterpret_cast<const uint16_t*>(admin)));
  ASSERT_EQ(DS_OK, TKCLogin(context_, kPassword));
  RecordOutput();
}

int32_t ImportTest::ClientLogin() {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(DS_OK, TKCCreateContext(nullptr, &c));
  EXPECT_EQ(DS_OK, TKCConnectToReferral(c, 0, nullptr));
  const char16_t admin[] = u".admin.org.TULVANE_TREE.";
  EXPECT_EQ(DS_OK, TKCResolveName(c, 0, reinterpret_cast<const uint16_t*>(admin)));
  EXPECT_EQ(DS_OK, TKCLogin(c, kPassword));
  return c;
}

bool ImportTest::LocalAttribute(const std::u16string& name, LocalAttr* out) {
  EXPECT_EQ(0, SetLock());
  SchemaH h;
  int st = h.use(false, reinterpret_cast<const unsigned short*>(name.c_str()));
  if (st == 0) {
    *out = LocalAttr{h.flags(), h.syntax(), h.lower(), h.upper(), {}};
    EXPECT_EQ(0, h.getOID(out->oid, sizeof out->oid));
  }
  ClrLock();
  return st == 0;
}

void ImportTest::TearDown() {
  if (context_ >= 0) TKCFreeContext(context_);
  QuitNow = 0;
  if (WeAreTransacting) AbortTransaction();
  if (ChkLock()) ClrLock();
  ClrBusy();
  orqReleaseLock();
  if (source_ >= 0) TreeServerClose(source_);
  if (local_ >= 0) TreeServerClose(local_);
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

}  // namespace importtest
