/*
 * Checks the install path helpers against a real directory tree and a configuration that the tests
 * control. The helpers call the GetParam defined here, which answers from gParams, while
 * AXD_MODULES_DIR is set in the process environment. Both outlive a single test, so TvPaths resets
 * them around each of its tests and makes a temporary tree for the lookups that call stat. The
 * tests then go from choosing the library directory, through the paths composed on it, to the
 * exact lengths at which a path is refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tree/params.h"
#include "tverror.h"
#include "tvpaths.h"

// The server's configuration, played by the test: GetParam with the
// contract of the host library.
static std::map<std::string, std::string> gParams;

// Answers -1 for an unset key and -2 for a value that does not fit with its NUL, because
// GetTulvaneDIBPath treats the two differently. With size 999 the longest value returned has 998
// bytes.
extern "C" int GetParam(const char* name, char* value, size_t size) {
  auto it = gParams.find(name);
  if (it == gParams.end()) return -1;
  if (it->second.size() >= size) {
    if (size > 0) value[0] = '\0';
    return -2;
  }
  memcpy(value, it->second.c_str(), it->second.size() + 1);
  return 0;
}

namespace {

class TvPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    gParams.clear();
    unsetenv("AXD_MODULES_DIR");
    // Must be a writable array: mkdtemp replaces the six X characters in place, and root_ is
    // copied from it afterwards.
    char pattern[] = "/tmp/tvpathsXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only <root>/opt/server holds the toolbox's folder.
    ASSERT_EQ(system(("mkdir -p " + root_ + "/opt/server/axd-modules/tulvane " + root_ +
                      "/a")
                         .c_str()),
              0);
  }
  void TearDown() override {
    ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0);
    unsetenv("AXD_MODULES_DIR");
  }
  std::string root_;
};

std::string call(int (*f)(char*), int* rc) {
  char buffer[TVPATH_BUFFER_SIZE];
  // The filler leaves no stray NUL behind, so a helper that succeeds without terminating its path
  // cannot pass as correct.
  memset(buffer, 'x', sizeof buffer);
  *rc = f(buffer);
  // The buffer is read only after success, since its content means nothing after a failure.
  return *rc == 0 ? std::string(buffer) : std::string("<failed>");
}

TEST_F(TvPaths, LibraryDirectoryIsTheFirstEntryHoldingTheToolbox) {
  const std::string server = root_ + "/opt/server";
  struct Case {
    std::string libdir;
    int rc;
    std::string path;
  } cases[] = {
      {root_ + "/a:" + server, 0, server},  // the whole later entry, though longer
      {"::" + server + ":", 0, server},     // empty entries skipped
      {server + ":" + root_ + "/a", 0, server},
      {root_ + "/a", -1, ""},
      {"", -1, ""},
      {":::", -1, ""},
      {std::string(1200, 'a'), -1, ""},  // too long to read: no entry
  };
  // In the first case strtok_r cuts the list inside the caller's buffer, and the chosen entry is
  // then moved to the front over the shorter "/a" entry, so source and target can overlap. The
  // 1200-byte value exceeds the 999-byte read, GetParam gives -2 and the search sees an empty
  // list.
  for (const auto& c : cases) {
    gParams["q7r.server.libdir"] = c.libdir;
    char buffer[TVPATH_BUFFER_SIZE];
    EXPECT_EQ(GetArboLibPath(buffer), c.rc) << c.libdir;
    if (c.rc == 0) EXPECT_EQ(std::string(buffer), c.path) << c.libdir;
  }
  gParams.clear();
  char buffer[TVPATH_BUFFER_SIZE];
  EXPECT_EQ(GetArboLibPath(buffer), -1);  // key unset
  EXPECT_EQ(GetArboLibPath(nullptr), -1);
}

TEST_F(TvPaths, SearchStopsAtAnEntryThatCannotBeExamined) {
  // A plain file where a folder should be: the test path fails with ENOTDIR,
  // not ENOENT, so the later good entry is not tried.
  ASSERT_EQ(system(("touch " + root_ + "/plain").c_str()), 0);
  gParams["q7r.server.libdir"] = root_ + "/plain:" + root_ + "/opt/server";
  char buffer[TVPATH_BUFFER_SIZE];
  EXPECT_EQ(GetArboLibPath(buffer), -1);
  // A missing folder gives ENOENT, the one stat error after which the search goes on to the next
  // entry.
  gParams["q7r.server.libdir"] = root_ + "/missing:" + root_ + "/opt/server";
  EXPECT_EQ(GetArboLibPath(buffer), 0);
}

TEST_F(TvPaths, ComposedDirectoriesWithoutTheVariable) {
  const std::string modules = root_ + "/opt/server/axd-modules";
  gParams["q7r.server.libdir"] = root_ + "/opt/server";
  gParams["q7r.server.vardir"] = "/var/dib";
  struct Case {
    const char* what;
    // Lambdas without captures convert to this pointer type, which lets the helpers that take a
    // length share the table with the others.
    int (*f)(char*);
    std::string path;
  } cases[] = {
      {"AXD", GetAXDLibPath, modules},
      {"Tulvane", [](char* b) { return GetTulvaneLibPath(b, TVPATH_BUFFER_SIZE); },
       modules + "/tulvane"},
      {"tools", [](char* b) { return GettvToolsLibPath(b, TVPATH_BUFFER_SIZE); },
       modules + "/tulvane/tvtools"},
      {"config", GetTulvaneConfigPath, modules + "/tulvane/config"},
      {"res", GetTulvaneResPath, modules + "/tulvane/res"},
      {"DIB", GetTulvaneDIBPath, "/var/dib"},
  };
  for (const auto& c : cases) {
    // None of these helpers returns -7, so a result left unwritten would show.
    int rc = -7;
    EXPECT_EQ(call(c.f, &rc), c.path) << c.what;
    EXPECT_EQ(rc, 0) << c.what;
  }
  // Without a library directory every composed path fails; the data
  // directory alone does not need it.
  gParams.erase("q7r.server.libdir");
  for (const auto& c : cases) {
    int rc = -7;
    call(c.f, &rc);
    EXPECT_EQ(rc, std::string(c.what) == "DIB" ? 0 : TVPATH_ERR_NO_PATH) << c.what;
  }
}

TEST_F(TvPaths, TheVariableRedirectsOnlyTheModuleDirectories) {
  ASSERT_EQ(setenv("AXD_MODULES_DIR", "/opt/m", 1), 0);
  int rc;
  // No library directory is configured yet, so success here shows that the variable alone is
  // enough.
  EXPECT_EQ(call(GetAXDLibPath, &rc), "/opt/m");
  char buffer[TVPATH_BUFFER_SIZE];
  ASSERT_EQ(GetTulvaneLibPath(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "/opt/m/tulvane");
  ASSERT_EQ(GettvToolsLibPath(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "/opt/m/tulvane/tvtools");
  // Configuration and resources still need the library directory.
  EXPECT_EQ(GetTulvaneConfigPath(buffer), TVPATH_ERR_NO_PATH);
  EXPECT_EQ(GetTulvaneResPath(buffer), TVPATH_ERR_NO_PATH);
  gParams["q7r.server.libdir"] = root_ + "/opt/server";
  ASSERT_EQ(GetTulvaneConfigPath(buffer), 0);
  EXPECT_EQ(std::string(buffer), root_ + "/opt/server/axd-modules/tulvane/config");

  ASSERT_EQ(setenv("AXD_MODULES_DIR", "", 1), 0);  // empty counts as set
  // getenv returns an empty string rather than null, so the prefix has length 0 and only the
  // suffix remains.
  ASSERT_EQ(GetTulvaneLibPath(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "/tulvane");
}

// A path fits when prefix plus suffix is at most 1023 bytes, leaving one for the NUL. "/tulvane"
// adds 8, so 1015 fits and 1016 does not. The helpers also cap the variable itself, at 1018 bytes
// for the two with a suffix and 1023 for GetAXDLibPath, so 1019 and 1024 are refused before
// anything is composed.
TEST_F(TvPaths, WhatDoesNotFitIsRefusedNotCut) {
  struct Case {
    size_t envLength;
    int axd, tulvane, tools;
  } cases[] = {
      {1000, 0, 0, 0},
      {1007, 0, 0, 0},                    // + "/tulvane/tvtools" is 1023
      {1008, 0, 0, TVPATH_ERR_TOO_LONG},
      {1015, 0, 0, TVPATH_ERR_TOO_LONG},
      {1016, 0, TVPATH_ERR_TOO_LONG, TVPATH_ERR_TOO_LONG},
      {1019, 0, TVPATH_ERR_TOO_LONG, TVPATH_ERR_TOO_LONG},
      {1023, 0, TVPATH_ERR_TOO_LONG, TVPATH_ERR_TOO_LONG},
      {1024, TVPATH_ERR_TOO_LONG, TVPATH_ERR_TOO_LONG, TVPATH_ERR_TOO_LONG},
  };
  for (const auto& c : cases) {
    // The leading slash counts towards envLength, hence one letter less.
    std::string value = "/" + std::string(c.envLength - 1, 'm');
    ASSERT_EQ(setenv("AXD_MODULES_DIR", value.c_str(), 1), 0);
    char buffer[TVPATH_BUFFER_SIZE];
    EXPECT_EQ(GetAXDLibPath(buffer), c.axd) << c.envLength;
    if (c.axd != 0) EXPECT_STREQ(buffer, "") << c.envLength;
    EXPECT_EQ(GetTulvaneLibPath(buffer, sizeof buffer), c.tulvane) << c.envLength;
    if (c.tulvane != 0) EXPECT_STREQ(buffer, "") << c.envLength;
    EXPECT_EQ(GettvToolsLibPath(buffer, sizeof buffer), c.tools) << c.envLength;
    if (c.tools != 0) EXPECT_STREQ(buffer, "") << c.envLength;
  }
  // A short caller buffer: the path is refused, not cut to "/opt/modules/tulvan".
  ASSERT_EQ(setenv("AXD_MODULES_DIR", "/opt/modules", 1), 0);
  char small[20];
  EXPECT_EQ(GettvToolsLibPath(small, sizeof small), TVPATH_ERR_TOO_LONG);
  EXPECT_STREQ(small, "");
  char exact[21];  // "/opt/modules/tulvane" and its terminator
  EXPECT_EQ(GetTulvaneLibPath(exact, sizeof exact), 0);
  EXPECT_STREQ(exact, "/opt/modules/tulvane");
  // The path has 20 characters, so 20 bytes leave no room for the terminator.
  EXPECT_EQ(GetTulvaneLibPath(exact, sizeof exact - 1), TVPATH_ERR_TOO_LONG);

  // The library-directory road is bounded the same way.
  unsetenv("AXD_MODULES_DIR");
  std::string deep = root_;  // 998 characters, the longest value read
  while (deep.size() + 101 < 998) deep += "/" + std::string(100, 'd');
  // Long paths need several levels because file systems limit the length of one name. A root of 18
  // characters grows by nine steps of 101 to 927, and the slash plus 70 letters then make 998.
  deep += "/" + std::string(998 - deep.size() - 1, 'd');
  ASSERT_EQ(deep.size(), 998u);
  ASSERT_EQ(system(("mkdir -p " + deep + "/axd-modules/tulvane").c_str()), 0);
  gParams["q7r.server.libdir"] = deep;
  char buffer[TVPATH_BUFFER_SIZE];
  // "/axd-modules" brings 998 to 1010, which fits. "/tulvane/config" would make 1025 and
  // "/tulvane/tvtools" 1026, so both are refused.
  EXPECT_EQ(GetAXDLibPath(buffer), 0);
  EXPECT_EQ(GetTulvaneConfigPath(buffer), TVPATH_ERR_TOO_LONG);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(GettvToolsLibPath(buffer, sizeof buffer), TVPATH_ERR_TOO_LONG);
  EXPECT_EQ(GettvToolsLibPath(buffer, 12), TVPATH_ERR_TOO_LONG);
}

TEST_F(TvPaths, DataDirectoryAndNullBuffers) {
  int rc;
  EXPECT_EQ(call(GetTulvaneDIBPath, &rc), "");  // no data directory: empty, 0
  EXPECT_EQ(rc, 0);
  // One byte more than fits beside the NUL. GetParam answers -2, which must come back as an error
  // and not as the empty result that stands for no data directory.
  gParams["q7r.server.vardir"] = std::string(1024, 'v');
  char buffer[TVPATH_BUFFER_SIZE];
  EXPECT_EQ(GetTulvaneDIBPath(buffer), TVPATH_ERR_TOO_LONG);
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(GetAXDLibPath(nullptr), TVPATH_ERR_NO_PATH);
  EXPECT_EQ(GetTulvaneLibPath(nullptr, 1024), TVPATH_ERR_NO_PATH);
  EXPECT_EQ(GettvToolsLibPath(nullptr, 1024), TVPATH_ERR_NO_PATH);
  EXPECT_EQ(GetTulvaneConfigPath(nullptr), TVPATH_ERR_NO_PATH);
  EXPECT_EQ(GetTulvaneResPath(nullptr), TVPATH_ERR_NO_PATH);
  EXPECT_EQ(GetTulvaneDIBPath(nullptr), TVPATH_ERR_NO_PATH);
  EXPECT_EQ(GetTulvanePathInit(), 0);
}

// The cast keeps the list elements all of type int, which the braced list needs to deduce its
// type, and makes that code negative like the real error values.
TEST(TvError, NumbersPassUnchanged) {
  for (int code : {0, -1, -5993, static_cast<int>(0xEB4ED006u), 42})
    EXPECT_EQ(TulvaneMakeError(code), code);
}

}  // namespace
