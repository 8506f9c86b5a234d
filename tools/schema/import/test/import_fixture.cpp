#include "import_fixture.h"

#include <stdlib.h>

#include <filesystem>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "output.h"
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
  Plant(sourceDir, source);
  local_ = Open(localDir, nullptr, false);
  source_ = Open(sourceDir, "SRCTREE", false);
  ASSERT_GE(local_, 0);
  ASSERT_GE(source_, 0);
  ASSERT_EQ(DS_OK, TreeServerAddAddress(source_, TKC_ADDRESS_TCP, 6, kSourceAddress));
  ASSERT_EQ(DS_OK, TreeServerSetLocal(local_));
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
