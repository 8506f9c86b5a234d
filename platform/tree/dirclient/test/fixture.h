// A simulated server on a fresh data directory holding the sample tree,
// made the local server, for the directory client's tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "tree/codes.h"
#include "tree/dslogin.h"
#include "tree/tkc.h"

inline constexpr char kAdminPassword[] = "adm1n-Secret";
inline constexpr char kUserPassword[] = "us3r-Secret";
// The sample network's other trees' administrators have passwords of their own.
inline constexpr char kT1AdminPassword[] = "t1-adm1n-Secret";
inline constexpr char kT2AdminPassword[] = "t2-adm1n-Secret";
inline constexpr char16_t kTree[] = u"TULVANE_TREE";

// Literals stay; a std::u16string must outlive the use of the pointer.
inline const uint16_t* U(const char16_t* s) { return reinterpret_cast<const uint16_t*>(s); }
inline const uint16_t* U(const std::u16string& s) { return U(s.c_str()); }
std::u16string Text(const uint16_t* units);

// Makes a data directory below the test temp directory and removes it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int32_t OpenServer(const std::string& dir, const char* treeName, const char* adminPassword);

// As the host module does it: a context on the local server as the server,
// standing on its own object; it goes into *owned.
int32_t OnServerObject(std::vector<int32_t>* owned);
// Connects the context to the server (a handle) through the referral its
// ring values carry; the connect's code.
int ConnectToServer(int32_t context, int32_t server);
// Every value of "tulvaneConfig" of the resolved entry, or the read's code.
int ReadConfig(int32_t c, std::vector<std::string>* values);
// Overwrites the resolved entry's "tulvaneConfig".
int Overwrite(int32_t c, const std::string& bytes, uint32_t syntax = TKC_SYNTAX_OCTET_STRING);
// Changes it with the operation (TKC_MODIFY_*) and the bytes.
int ModifyConfig(int32_t c, uint32_t operation, const std::string& bytes,
                 uint32_t syntax = TKC_SYNTAX_OCTET_STRING);

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A context with the toolbox's flags and base name ".TULVANE_TREE.",
  // connected to the local server.
  int32_t Connected();
  // Connected, resolved to `name` and logged in; -1 (and a test failure)
  // when any step fails.
  int32_t LoggedIn(const std::u16string& name, const char* password);

  TempDir dir_;
  int32_t server_ = -1;
  std::vector<int32_t> contexts_;  // freed at the end
};
