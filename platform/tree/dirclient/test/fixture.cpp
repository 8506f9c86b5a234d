/*
 * Gives directory tests a throwaway data directory, a server opened on it, and client contexts at
 * different stages of login. For each DirTest, SetUp opens the server and makes it the local one
 * before a test asks for contexts, and TearDown releases both. The free functions act on a context
 * they are handed, reading or changing one configuration attribute or pointing it at another
 * server. Most setup steps use non-fatal expectations, so a failed step is recorded and the code
 * carries on.
 */
#include "fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "dirclient/treeops.h"
#include "registry.h"

// Copies units up to the first zero; a null pointer gives an empty string.
std::u16string Text(const uint16_t* units) {
  std::u16string s;
  for (; units && *units; ++units) s.push_back(char16_t(*units));
  return s;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dirclient-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself and returns that same buffer, so it needs
  // writable storage and the result must be copied out before pattern goes.
  char* made = mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  // Passing an error_code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

int32_t OpenServer(const std::string& dir, const char* treeName, const char* adminPassword) {
  TreeServerConfig config{};
  config.dataDir = dir.c_str();
  config.create = 1;
  config.seedAdminPassword = adminPassword;
  config.seedUserPassword = kUserPassword;
  config.treeName = treeName;
  config.passwordIterations = 1000;  // the store's lowest: tests stay quick
  // Stays -1 unless the open call stores a handle, which is what SetUp checks for.
  int32_t server = -1;
  int seeded = 0;
  EXPECT_EQ(TreeServerOpen(&config, &server, &seeded), DS_OK);
  return server;
}

void DirTest::SetUp() {
  server_ = OpenServer(dir_.path() + "/local", nullptr, kAdminPassword);
  ASSERT_GE(server_, 0);
  ASSERT_EQ(TreeServerSetLocal(server_), DS_OK);
}

void DirTest::TearDown() {
  // Contexts go before the server they were connected to. GoogleTest also runs this after a fatal
  // failure in SetUp, hence the check on server_.
  for (int32_t c : contexts_) TKCFreeContext(c);
  if (server_ >= 0) TreeServerClose(server_);
}

int32_t DirTest::Connected() {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  // Recorded before the later steps so that TearDown frees it even if one of them fails.
  contexts_.push_back(c);
  EXPECT_EQ(TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0), DS_OK);
  EXPECT_EQ(TKCSetContextBaseDN(c, U(u"." + std::u16string(kTree) + u"."), nullptr), DS_OK);
  EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
  return c;
}

// The password is tried only once the name resolves. On failure the caller gets -1, while the
// context stays in contexts_ for TearDown.
int32_t DirTest::LoggedIn(const std::u16string& name, const char* password) {
  int32_t c = Connected();
  int rc = TKCResolveName(c, TKC_RESOLVE_LOGIN, U(name));
  if (rc == DS_OK) rc = TKCLogin(c, password);
  EXPECT_EQ(rc, DS_OK) << "logging in " << std::string(name.begin(), name.end());
  return rc == DS_OK ? c : -1;
}

// Logs in as the server, then resolves the server's own name on that context. The context is
// appended to owned, whose holder must free it.
int32_t OnServerObject(std::vector<int32_t>* owned) {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  owned->push_back(c);
  uint16_t name[257];
  EXPECT_EQ(TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0), DS_OK);
  EXPECT_EQ(TKCSetContextBaseDN(c, nullptr, nullptr), DS_OK);
  EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
  EXPECT_EQ(DDSLoginAsServer(c), DS_OK);
  EXPECT_EQ(TKCGetServerName(c, name, sizeof name, nullptr, 0), DS_OK);
  EXPECT_EQ(TKCResolveName(c, 4, name), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(c), DS_OK);
  return c;
}

int ReadConfig(int32_t c, std::vector<std::string>* values) {
  values->clear();
  const uint16_t* names[] = {U(u"tulvaneConfig"), nullptr};
  TKCReadCBRequest request{0, names, 0, 0};
  return TKCReadToCB(c, &request, TKC_READ_VALUES, 4096,
                     [](int32_t, const TKCValueRecord* v, void* user) {
                       // Built from pointer and length, so values containing zero bytes arrive
                       // whole.
                       static_cast<std::vector<std::string>*>(user)->emplace_back(
                           static_cast<const char*>(v->value), v->length);
                       return 0;
                     },
                     values);
}

int ConnectToServer(int32_t context, int32_t server) {
  std::shared_ptr<dirclient::DirServer> s = dirclient::FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  const std::u16string name = s->name();
  std::vector<uint16_t> units(name.begin(), name.end());
  // The string's iterators leave out its terminator, so one is added for the C call.
  units.push_back(0);
  std::vector<char> referral(512);
  uint32_t size = 0;
  if (int rc = TreeNetworkServerReferral(units.data(), uint32_t(referral.size()), &size,
                                         referral.data()))
    return rc;
  return TKCConnectToReferral(context, 0, referral.data());
}

int Overwrite(int32_t c, const std::string& bytes, uint32_t syntax) {
  return ModifyConfig(c, TKC_MODIFY_OVERWRITE, bytes, syntax);
}

int ModifyConfig(int32_t c, uint32_t operation, const std::string& bytes, uint32_t syntax) {
  TKCValueRecord change{};
  change.operation = operation;
  change.syntax = syntax;
  change.length = uint32_t(bytes.size());
  change.attribute = U(u"tulvaneConfig");
  // Borrowed from bytes, which outlives the call below.
  change.value = bytes.data();
  return TKCModifyEntry(c, 1, &change);
}
