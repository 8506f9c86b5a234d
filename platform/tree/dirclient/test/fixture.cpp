#include "fixture.h"

#include <stdlib.h>

#include <filesystem>

std::u16string Text(const uint16_t* units) {
  std::u16string s;
  for (; units && *units; ++units) s.push_back(char16_t(*units));
  return s;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dirclient-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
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
  for (int32_t c : contexts_) TKCFreeContext(c);
  if (server_ >= 0) TreeServerClose(server_);
}

int32_t DirTest::Connected() {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  contexts_.push_back(c);
  EXPECT_EQ(TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0), DS_OK);
  EXPECT_EQ(TKCSetContextBaseDN(c, U(u"." + std::u16string(kTree) + u"."), nullptr), DS_OK);
  EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
  return c;
}

int32_t DirTest::LoggedIn(const std::u16string& name, const char* password) {
  int32_t c = Connected();
  int rc = TKCResolveName(c, TKC_RESOLVE_LOGIN, U(name));
  if (rc == DS_OK) rc = TKCLogin(c, password);
  EXPECT_EQ(rc, DS_OK) << "logging in " << std::string(name.begin(), name.end());
  return rc == DS_OK ? c : -1;
}
