// The crypto client layer: the module's counted start and stop, and the
// operating-system helpers that do something (configuration records and
// values, key-store files by index with checked handles, files, locks,
// semaphores, trace and the "MkUserDir" command).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "fake_directory.h"
#include "keystore.h"
#include "osa.h"
#include "vsk_client.h"

namespace {

namespace fs = std::filesystem;

using vaulttest::FreshTestRoot;
using vaulttest::ReadFile;
using vaulttest::WriteFile;

std::string TextRecord(const std::string& name, const std::string& value) {
  return name + ":s:" + std::to_string(value.size()) + ":" + value + "\n";
}

// A record of bytes: name:b:length:xx:xx...
std::string BytesRecord(const std::string& name, const std::string& bytes) {
  std::string line = name + ":b:" + std::to_string(bytes.size());
  char pair[4];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, ":%2.2x", c);
    line += pair;
  }
  return line + "\n";
}

// Runs the working directory into dir for one scope.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : back_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(back_); }

 private:
  fs::path back_;
};

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A temporary key store whose configuration file the server setting names.
class CryptoLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = FreshTestRoot("osa_");
    fs::create_directories(root_ / "ks");
    fake::Dir().params.clear();
    fake::Dir().params["q7r.vesk.cfgfile"] = Cfg().string();
    uid_ = std::to_string(getuid());
    Configure("");
  }
  void TearDown() override {
    VSK_ShutdownAll();
    fs::remove_all(root_);
  }
  fs::path Cfg() const { return root_ / "vesk.cfg"; }
  fs::path Ks() const { return root_ / "ks"; }
  fs::path UserDir() const { return Ks() / uid_; }
  // The configuration directory, two key files (a system one and a user
  // one) and what the case adds.
  void Configure(const std::string& more) {
    WriteFile(Cfg(), TextRecord("ConfigDirectory", Ks().string()) + TextRecord("KeyFile2", "sys.key") +
                   TextRecord("KeyFile12", "user.key") + TextRecord("KeyFile3", "link.key") + more);
  }

  fs::path root_;
  std::string uid_;
};

// --- configuration records and values ---------------------------------

TEST_F(CryptoLayerTest, RecordsWriteReadAndLookUp) {
  FILE* f = std::fopen((root_ / "records").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  const unsigned char bytes[] = {0x00, 0x7f, 0xff};
  EXPECT_EQ(OSA_unxCfgWrite(f, "Dir", 's', "/var/ks", 0), 0);
  EXPECT_EQ(OSA_unxCfgWrite(f, "Bytes", 'b', bytes, 3), 0);
  // Refused, nothing written: a name that would split the record or the
  // line, a text that would start a new record, an unknown type.
  EXPECT_EQ(OSA_unxCfgWrite(f, "a:b", 's', "x", 0), -1);
  EXPECT_EQ(OSA_unxCfgWrite(f, "a\nb", 's', "x", 0), -1);
  EXPECT_EQ(OSA_unxCfgWrite(f, "", 's', "x", 0), -1);
  EXPECT_EQ(OSA_unxCfgWrite(f, "T", 's', "x\nEvil:s:1:y", 0), -1);
  EXPECT_EQ(OSA_unxCfgWrite(f, "T", 'q', "x", 1), -1);
  std::fflush(f);
  EXPECT_EQ(ReadFile(root_ / "records"), "Dir:s:7:/var/ks\nBytes:b:3:00:7f:ff\n");

  std::rewind(f);
  char name[16];
  char type = 0;
  char value[16];
  uint32_t length = sizeof value;
  ASSERT_EQ(OSA_unxCfgRead(f, name, sizeof name, &type, value, &length), 0);
  EXPECT_STREQ(name, "Dir");
  EXPECT_EQ(type, 's');
  EXPECT_EQ(length, 8u);
  EXPECT_STREQ(value, "/var/ks");
  length = sizeof value;
  ASSERT_EQ(OSA_unxCfgRead(f, name, sizeof name, &type, value, &length), 0);
  EXPECT_EQ(type, 'b');
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(value, bytes, 3), 0);
  length = sizeof value;
  EXPECT_EQ(OSA_unxCfgRead(f, name, sizeof name, &type, value, &length), -1);

  // Lookup starts at the beginning wherever the file stands; a value that
  // does not fit is sized but not copied.
  length = sizeof value;
  EXPECT_EQ(OSA_unxCfgLookup(f, "Dir", &type, value, &length), 0);
  EXPECT_STREQ(value, "/var/ks");
  std::memset(value, 'z', sizeof value);
  length = 4;
  EXPECT_EQ(OSA_unxCfgLookup(f, "Dir", &type, value, &length), 0);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(value[0], 'z');
  length = sizeof value;
  EXPECT_EQ(OSA_unxCfgLookup(f, "Di", &type, value, &length), -1);
  std::fclose(f);
}

TEST_F(CryptoLayerTest, RegistryValueSizesAndNotFound) {
  Configure(TextRecord("Name", "abc") + "broken line\n" + TextRecord("After", "x"));
  char out[8] = "zzzzzzz";
  EXPECT_EQ(OSA_query_registry_value(Cfg().c_str(), "Name", 0, out, sizeof out), 4);
  EXPECT_STREQ(out, "abc");
  // Too small: the size comes back and nothing is copied.
  std::memcpy(out, "zzzzzzz", 8);
  EXPECT_EQ(OSA_query_registry_value(Cfg().c_str(), "Name", 0, out, 3), 4);
  EXPECT_STREQ(out, "zzzzzzz");
  // A line that does not parse ends the lookup.
  EXPECT_EQ(OSA_query_registry_value(Cfg().c_str(), "After", 0, out, sizeof out), 0);
  EXPECT_EQ(OSA_query_registry_value(Cfg().c_str(), "Nam", 0, out, sizeof out), 0);
  EXPECT_EQ(OSA_query_registry_value((root_ / "none.cfg").c_str(), "Name", 0, out, sizeof out), -1);
}

TEST_F(CryptoLayerTest, ResourcesByKind) {
  Configure(TextRecord("DAC", "dac-1") + TextRecord("SharedLibrary", "/lib/x.so") +
            TextRecord("DAC2", "dac-2") + TextRecord("MkUserDir", "/bin/mk") +
            TextRecord("TraceFile", "/t.log") + "Trace:b:1:01\n" +
            "VESKSDI Sync Period:b:2:01:2c\n" + "RestrictionLevel:b:4:01:02:03:04\n");
  struct Case {
    int kind;
    const char* text;  // null: a number
    uint32_t number;
  };
  const Case cases[] = {
      {OSA_RES_DAC, "dac-1", 0},         {OSA_RES_SHARED_LIBRARY, "/lib/x.so", 0},
      {OSA_RES_DAC2, "dac-2", 0},        {OSA_RES_MKUSERDIR, "/bin/mk", 0},
      {OSA_RES_TRACE_FILE, "/t.log", 0}, {OSA_RES_TRACE, nullptr, 1},
      {OSA_RES_SYNC_PERIOD, nullptr, 300}, {OSA_RES_RESTRICTION_LEVEL, nullptr, 0x01020304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    char out[64] = {0};
    int size = OSA_GetResource(c.kind, out, sizeof out);
    if (c.text) {
      EXPECT_EQ(size, static_cast<int>(std::strlen(c.text) + 1));
      EXPECT_STREQ(out, c.text);
    } else {
      uint32_t n = 0;
      ASSERT_EQ(size, 4);
      std::memcpy(&n, out, 4);
      EXPECT_EQ(n, c.number);
    }
  }
  for (int kind : {0, 4095, 4097, 4105, -1}) {
    char out[8];
    EXPECT_EQ(OSA_GetResource(kind, out, sizeof out), -18) << kind;
  }
  // A number wider than 4 bytes is not taken.
  Configure("Trace:b:5:01:00:00:00:00\n");
  uint32_t n = 7;
  EXPECT_EQ(OSA_GetResource(OSA_RES_TRACE, &n, sizeof n), 0);
}

TEST_F(CryptoLayerTest, KeystoreDirectories) {
  struct Case {
    std::string record;  // the "UserDirectoryRoot" record, if any
    std::string root;    // the root taken; empty: the configuration directory
  };
  // The value's size with its terminator must be 2 to 199 bytes.
  const Case cases[] = {{"", ""},
                        {TextRecord("UserDirectoryRoot", "/u"), "/u"},
                        {TextRecord("UserDirectoryRoot", "x"), "x"},
                        {TextRecord("UserDirectoryRoot", ""), ""},
                        {TextRecord("UserDirectoryRoot", "/" + std::string(197, 'r')),
                         "/" + std::string(197, 'r')},
                        {TextRecord("UserDirectoryRoot", std::string(199, 'r')), ""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Configure(c.record);
    // A new configuration file name makes the layer read it again.
    fs::path named = root_ / ("vesk" + std::to_string(++n) + ".cfg");
    fs::copy_file(Cfg(), named);
    fake::Dir().params["q7r.vesk.cfgfile"] = named.string();
    char system[256] = {0};
    char user[256] = {0};
    ASSERT_EQ(OSA_Get_VESK_SystemPath(system, sizeof system), 0);
    ASSERT_EQ(OSA_Get_VESK_UserPath(user, sizeof user), 0);
    EXPECT_EQ(std::string(system), Ks().string());
    EXPECT_EQ(std::string(user), c.root.empty() ? Ks().string() : c.root);
    // Too small a buffer is refused, not cut.
    EXPECT_EQ(OSA_Get_VESK_SystemPath(system, 3), -1);
  }
  WriteFile(root_ / "empty.cfg", "");
  fake::Dir().params["q7r.vesk.cfgfile"] = (root_ / "empty.cfg").string();
  char out[256];
  EXPECT_EQ(OSA_Get_VESK_SystemPath(out, sizeof out), -1);
  EXPECT_EQ(OSA_cfg_Init(), -1);
}

// Bytes carry no terminator: a value of bytes where text is read is not
// taken (it would be read past its end), whatever its length.
TEST_F(CryptoLayerTest, RecordsOfBytesAreNeverReadAsText) {
  const std::string dir = Ks().string();
  struct Case {
    const char* what;
    std::string records;  // replacing the configuration's own
    std::function<void()> check;
  };
  const Case cases[] = {
      {"configuration directory of 200 bytes", BytesRecord("ConfigDirectory", std::string(200, 'c')),
       [] {
         char out[256];
         EXPECT_EQ(OSA_cfg_Init(), -1);
         EXPECT_EQ(OSA_Get_VESK_SystemPath(out, sizeof out), -1);
         uint32_t size = 0;
         EXPECT_EQ(VESKBACK_GetBufferSize("0", 1, &size), -14012);
       }},
      {"configuration directory of a few bytes", BytesRecord("ConfigDirectory", dir),
       [] {
         EXPECT_EQ(OSA_cfg_Init(), -1);
         char out[256];
         EXPECT_EQ(GetVESKUserDir("0", out), -1);
       }},
      {"user directory root", TextRecord("ConfigDirectory", dir) +
                                  BytesRecord("UserDirectoryRoot", std::string(199, 'u')),
       [dir] {
         char out[256] = {0};
         ASSERT_EQ(OSA_Get_VESK_UserPath(out, sizeof out), 0);
         EXPECT_EQ(std::string(out), dir);  // as when missing
       }},
      {"key file name", TextRecord("ConfigDirectory", dir) + BytesRecord("KeyFile2", "sys.key"),
       [] {
         char out[256] = "unchanged";
         EXPECT_EQ(GetCfgFileName("0", 2, out), -1);
         EXPECT_STREQ(out, "unchanged");
       }},
      {"MkUserDir command", TextRecord("ConfigDirectory", dir) + TextRecord("KeyFile12", "user.key") +
                                BytesRecord("MkUserDir", "/bin/true"),
       [this] {
         EXPECT_EQ(OSA_MkUserdir((root_ / "made").c_str()), -1);
         // As if none were configured: the layer makes the directory.
         ASSERT_EQ(OSA_cfg_Create(12), 0);
         EXPECT_EQ(Mode(UserDir()), 0700u);
       }},
      {"trace file of 256 bytes",
       TextRecord("ConfigDirectory", dir) + TextRecord("KeyFile2", "sys.key") +
           BytesRecord("TraceFile", std::string(256, 't')),
       [] { EXPECT_EQ(OSA_cfg_Create(2), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A configuration file of its own name, read afresh.
    fs::path named = root_ / ("bytes" + std::to_string(++n) + ".cfg");
    WriteFile(named, c.records);
    fake::Dir().params["q7r.vesk.cfgfile"] = named.string();
    c.check();
  }
}

// --- key-store files by index -----------------------------------------

TEST_F(CryptoLayerTest, CfgFileLifecycle) {
  ASSERT_EQ(OSA_cfg_Init(), 0);
  struct Case {
    int index;
    fs::path path;
  };
  fs::create_directories(UserDir());
  for (const Case& c : {Case{2, Ks() / "sys.key"}, Case{12, UserDir() / "user.key"}}) {
    SCOPED_TRACE(c.index);
    int32_t exists = 7;
    uint32_t size = 7;
    char path[256] = {0};
    ASSERT_EQ(OSA_cfg_Status(c.index, &exists, &size, path), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(std::string(path), c.path.string());

    OSA_CfgHandle* h = nullptr;
    EXPECT_EQ(OSA_cfg_Open(c.index, OSA_FILE_READONLY, &h), -1);  // missing, read-only
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(OSA_cfg_Open(c.index, 0, &h), 0);  // read-write creates it
    EXPECT_EQ(Mode(c.path), 0600u);
    uint32_t written = 0;
    EXPECT_EQ(OSA_cfg_Write(h, 0, "key bytes", 9, &written), 0);
    EXPECT_EQ(written, 9u);
    char back[16] = {0};
    uint32_t got = 0;
    EXPECT_EQ(OSA_cfg_Read(h, 4, back, sizeof back, &got), 0);
    EXPECT_EQ(std::string(back, got), "bytes");
    EXPECT_EQ(OSA_cfg_Close(h), 0);

    ASSERT_EQ(OSA_cfg_Status(c.index, &exists, &size, path), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(size, 9u);
    // A read-only handle reads but cannot write.
    ASSERT_EQ(OSA_cfg_Open(c.index, OSA_FILE_READONLY, &h), 0);
    EXPECT_EQ(OSA_cfg_Write(h, 0, "x", 1, &written), -1);
    EXPECT_EQ(OSA_cfg_Close(h), 0);
    EXPECT_EQ(ReadFile(c.path), "key bytes");

    EXPECT_EQ(OSA_cfg_Delete(c.index), 0);
    EXPECT_FALSE(fs::exists(c.path));
    EXPECT_EQ(OSA_cfg_Delete(c.index), 0);  // gone already
  }
  // Directories are described, not opened or deleted; an index without a
  // file name has no path.
  int32_t exists = 0;
  char path[256];
  ASSERT_EQ(OSA_cfg_Status(0, &exists, nullptr, path), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(std::string(path), Ks().string());
  ASSERT_EQ(OSA_cfg_Status(1, &exists, nullptr, path), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(std::string(path), UserDir().string() + "/");
  OSA_CfgHandle* h = nullptr;
  for (int index : {0, 1, 5, -1}) {
    EXPECT_EQ(OSA_cfg_Open(index, 0, &h), -1) << index;
    EXPECT_EQ(OSA_cfg_Delete(index), -1) << index;
  }
  EXPECT_TRUE(fs::is_directory(Ks()));
  EXPECT_TRUE(fs::is_directory(UserDir()));
}

TEST_F(CryptoLayerTest, CfgRefusesHandlesItDidNotMake) {
  OSA_CfgHandle* h = nullptr;
  ASSERT_EQ(OSA_cfg_Open(2, 0, &h), 0);
  uint32_t n = 0;
  ASSERT_EQ(OSA_cfg_Write(h, 0, "secret", 6, &n), 0);

  auto* zeroed = static_cast<OSA_CfgHandle*>(std::calloc(1, sizeof(OSA_CfgHandle)));
  auto* copied = static_cast<OSA_CfgHandle*>(std::malloc(sizeof(OSA_CfgHandle)));
  std::memcpy(copied, h, sizeof *h);  // a live handle's bytes at another address
  auto* flipped = static_cast<OSA_CfgHandle*>(std::malloc(sizeof(OSA_CfgHandle)));
  std::memcpy(flipped, h, sizeof *h);
  flipped->check ^= 1;
  for (OSA_CfgHandle* forged : {zeroed, copied, flipped, static_cast<OSA_CfgHandle*>(nullptr)}) {
    char buffer[8] = {0};
    uint32_t got = 0;
    EXPECT_EQ(OSA_cfg_Read(forged, 0, buffer, sizeof buffer, &got), OSA_ERR_BAD_HANDLE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(OSA_cfg_Write(forged, 0, "evil", 4, &n), OSA_ERR_BAD_HANDLE);
    EXPECT_EQ(OSA_cfg_Close(forged), OSA_ERR_BAD_HANDLE);
  }
  std::free(zeroed);
  std::free(copied);
  std::free(flipped);
  // The real handle still works and its file is untouched.
  char buffer[8] = {0};
  uint32_t got = 0;
  EXPECT_EQ(OSA_cfg_Read(h, 0, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "secret");
  EXPECT_EQ(OSA_cfg_Close(h), 0);
}

TEST_F(CryptoLayerTest, CfgOpenDoesNotFollowALink) {
  WriteFile(root_ / "victim", "keep");
  fs::create_symlink(root_ / "victim", Ks() / "link.key");
  for (uint32_t flags : {0u, uint32_t{OSA_FILE_READONLY}}) {
    OSA_CfgHandle* h = nullptr;
    int rc = OSA_cfg_Open(3, flags, &h);
    EXPECT_EQ(rc, -1) << flags;
    if (rc == 0) OSA_cfg_Close(h);  // its lock would hold the next open
  }
  EXPECT_EQ(ReadFile(root_ / "victim"), "keep");
}

// A key file that a second (hard) link reaches, made before the open or
// while the handle is held, is never written: the other name keeps its bytes.
TEST_F(CryptoLayerTest, CfgNeverWritesAFileThatAnotherNameReaches) {
  for (bool linkedFirst : {true, false}) {
    SCOPED_TRACE(linkedFirst ? "linked before the open" : "linked while open");
    const fs::path victim = root_ / "victim";
    fs::remove(Ks() / "link.key");
    WriteFile(victim, "keep");
    if (linkedFirst) fs::create_hard_link(victim, Ks() / "link.key");
    OSA_CfgHandle* h = nullptr;
    ASSERT_EQ(OSA_cfg_Open(3, 0, &h), 0);
    if (!linkedFirst) {
      uint32_t written = 0;
      ASSERT_EQ(OSA_cfg_Write(h, 0, "own", 3, &written), 0);  // one name: written
      fs::remove(victim);
      fs::create_hard_link(Ks() / "link.key", victim);
    }
    uint32_t written = 7;
    EXPECT_EQ(OSA_cfg_Write(h, 0, "overwritten", 11, &written), -1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(OSA_cfg_Close(h), 0);
    EXPECT_EQ(ReadFile(victim), linkedFirst ? "keep" : "own");
    fs::remove(victim);
  }
}

TEST_F(CryptoLayerTest, CfgRefusesAClosedHandleWhateverTookItsPlace) {
  fs::create_directories(UserDir());
  fs::permissions(UserDir(), fs::perms::owner_all);
  OSA_CfgHandle* closed = nullptr;
  ASSERT_EQ(OSA_cfg_Open(2, 0, &closed), 0);
  uint32_t n = 0;
  ASSERT_EQ(OSA_cfg_Write(closed, 0, "system", 6, &n), 0);
  ASSERT_EQ(OSA_cfg_Close(closed), 0);
  // Handles opened after it, one of which an allocator would give the
  // closed one's memory.
  std::vector<OSA_CfgHandle*> open;
  for (int index : {12, 2, 2, 2}) {
    OSA_CfgHandle* h = nullptr;
    ASSERT_EQ(OSA_cfg_Open(index, index == 2 ? OSA_FILE_READONLY : 0, &h), 0);
    open.push_back(h);
  }
  char buffer[8] = {0};
  uint32_t got = 0;
  EXPECT_EQ(OSA_cfg_Write(closed, 0, "stale", 5, &n), OSA_ERR_BAD_HANDLE);
  EXPECT_EQ(OSA_cfg_Read(closed, 0, buffer, sizeof buffer, &got), OSA_ERR_BAD_HANDLE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(OSA_cfg_Close(closed), OSA_ERR_BAD_HANDLE);
  for (OSA_CfgHandle* h : open) EXPECT_EQ(OSA_cfg_Close(h), 0);
  EXPECT_EQ(ReadFile(Ks() / "sys.key"), "system");
  EXPECT_EQ(ReadFile(UserDir() / "user.key"), "");
}

// The user directory holds the user's key files: what stands in its place
// is used only when it is a directory of this user, and kept private.
TEST_F(CryptoLayerTest, UserDirectoryIsNeverALinkAndIsKeptPrivate) {
  const fs::path elsewhere = root_ / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool taken;
  };
  std::vector<Case> cases = {
      {"a link to a directory elsewhere",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, UserDir());
       },
       false},
      {"a directory open to all",
       [&] {
         fs::create_directories(UserDir());
         fs::permissions(UserDir(), fs::perms::all);
       },
       true},
  };
  if (geteuid() == 0)
    cases.push_back({"another user's directory",
                     [&] {
                       fs::create_directories(UserDir());
                       fs::permissions(UserDir(), fs::perms::owner_all);
                       ASSERT_EQ(chown(UserDir().c_str(), 4242, 4242), 0);
                     },
                     false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(elsewhere);
    fs::remove_all(UserDir());
    c.plant();
    OSA_CfgHandle* h = nullptr;
    int opened = OSA_cfg_Open(12, 0, &h);
    if (opened == 0) OSA_cfg_Close(h);
    EXPECT_EQ(opened, c.taken ? 0 : -1);
    EXPECT_EQ(OSA_cfg_Create(12), c.taken ? 0 : -1);
    EXPECT_FALSE(fs::exists(elsewhere / "user.key"));
    if (c.taken) {
      EXPECT_EQ(Mode(UserDir()), 0700u);
    }
  }
}

TEST_F(CryptoLayerTest, CfgCreateAndClass) {
  char user[32] = {0};
  EXPECT_EQ(OSA_cfg_Class(user, sizeof user), -1);  // no system file
  EXPECT_EQ(std::string(user), uid_);

  ASSERT_EQ(OSA_cfg_Create(2), 0);
  EXPECT_EQ(Mode(Ks() / "sys.key"), 0600u);
  EXPECT_EQ(OSA_cfg_Class(nullptr, 0), 0);  // no user file yet

  // Without a "MkUserDir" command the user directory is made private here.
  ASSERT_EQ(OSA_cfg_Create(12), 0);
  EXPECT_EQ(Mode(UserDir()), 0700u);
  EXPECT_EQ(Mode(UserDir() / "user.key"), 0600u);
  EXPECT_EQ(OSA_cfg_Class(nullptr, 0), 1);

  // What exists is kept.
  WriteFile(Ks() / "sys.key", "data");
  EXPECT_EQ(OSA_cfg_Create(2), 0);
  EXPECT_EQ(ReadFile(Ks() / "sys.key"), "data");
}

// --- the "MkUserDir" command ------------------------------------------

class MkUserDirTest : public CryptoLayerTest {
 protected:
  // A command that records its arguments, one a line, then makes the last.
  void SetUpCommand(const std::string& words) {
    WriteFile(root_ / "mk.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + (root_ / "args").string() +
                             "'\nfor last; do :; done\nmkdir \"$last\"\n");
    fs::permissions(root_ / "mk.sh", fs::perms::owner_all);
    Configure(TextRecord("MkUserDir", (root_ / "mk.sh").string() + words));
  }
};

TEST_F(MkUserDirTest, RunsTheCommandWithAnArgumentVector) {
  SetUpCommand("  -m\t0700 ");
  std::string name = (root_ / "d; touch pwned; $(touch pwned)`touch pwned`").string();
  ASSERT_EQ(OSA_MkUserdir(name.c_str()), 0);
  EXPECT_EQ(ReadFile(root_ / "args"), "3\n-m\n0700\n" + name + "\n");
  EXPECT_TRUE(fs::is_directory(name));
  EXPECT_FALSE(fs::exists("pwned"));

  // The key-store create goes through it for the user's directory.
  ASSERT_EQ(OSA_cfg_Create(12), 0);
  EXPECT_EQ(ReadFile(root_ / "args"), "3\n-m\n0700\n" + UserDir().string() + "\n");
  EXPECT_TRUE(fs::exists(UserDir() / "user.key"));
}

TEST_F(MkUserDirTest, FailuresAreReported) {
  struct Case {
    const char* what;
    std::string command;  // empty: none configured
  };
  const Case cases[] = {{"none configured", ""},
                        {"relative program", "mk.sh"},
                        {"missing program", (root_ / "nothing").string()},
                        {"program fails", "/bin/false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.command.empty() ? "" : TextRecord("MkUserDir", c.command));
    EXPECT_EQ(OSA_MkUserdir((root_ / "u").c_str()), -1);
  }
  Configure(TextRecord("MkUserDir", "/bin/false"));
  EXPECT_EQ(OSA_cfg_Create(12), -1);
  EXPECT_FALSE(fs::exists(UserDir()));
}

TEST_F(MkUserDirTest, TheCommandGetsNoEnvironmentOpenFilesOrOptions) {
  // An open file of the server's, not closed on exec, and a setting in its
  // environment.
  int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  int inherited = fcntl(devNull, F_DUPFD, 100);
  close(devNull);
  ASSERT_GE(inherited, 100);
  ASSERT_EQ(setenv("OSA_TEST_SERVER_SECRET", "hunter2", 1), 0);
  const fs::path out = root_ / "out";
  WriteFile(root_ / "rec.sh", "#!/bin/sh\n{ printf '%s\\n' \"$@\"; env;\n"
                              "  [ -e /proc/$$/fd/" + std::to_string(inherited) +
                              " ] && echo 'fd open'; } > '" + out.string() + "'\nexit 0\n");
  fs::permissions(root_ / "rec.sh", fs::perms::owner_all);
  Configure(TextRecord("MkUserDir", (root_ / "rec.sh").string() + " -p"));
  const std::string absolute = (root_ / "-u").string();
  struct Case {
    std::string directory;
    std::string passed;
  };
  const Case cases[] = {
      {"-rf", "./-rf"}, {"--help", "./--help"}, {"plain", "./plain"}, {absolute, absolute}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    ASSERT_EQ(OSA_MkUserdir(c.directory.c_str()), 0);
    std::string got = ReadFile(out);
    EXPECT_EQ(got.substr(0, got.find('\n', 3) + 1), "-p\n" + c.passed + "\n");
    EXPECT_EQ(got.find("OSA_TEST_SERVER_SECRET"), std::string::npos) << got;
    EXPECT_NE(got.find("\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("fd open"), std::string::npos) << got;
  }
  EXPECT_EQ(OSA_MkUserdir(""), -1);
  unsetenv("OSA_TEST_SERVER_SECRET");
  close(inherited);
}

// --- trace ------------------------------------------------------------

TEST_F(CryptoLayerTest, TraceOnlyWhenSetAndNeverThroughALink) {
  const fs::path log = root_ / "trace.log";
  for (const std::string& trace : {std::string(""), std::string("Trace:b:1:00\n")}) {
    Configure(trace + TextRecord("TraceFile", log.string()));
    EXPECT_EQ(OSA_cfg_Create(2), 0);
    EXPECT_FALSE(fs::exists(log)) << trace;
  }

  Configure("Trace:b:1:01\n" + TextRecord("TraceFile", log.string()));
  EXPECT_EQ(OSA_cfg_Create(2), 0);
  std::string lines = ReadFile(log);
  ASSERT_FALSE(lines.empty());
  // "%24.24s %s": the UTC time, then the identifier.
  ASSERT_GT(lines.size(), 35u);
  EXPECT_EQ(lines.substr(24, 11), " OSA/VESK: ") << lines;
  EXPECT_EQ(lines[3], ' ');
  EXPECT_EQ(lines.substr(19, 1), " ");
  EXPECT_NE(lines.find("OSA_cfg_Create index 2: 0\n"), std::string::npos) << lines;
  EXPECT_EQ(Mode(log), 0600u);

  // A link in the trace file's place gets nothing, nor does its target.
  fs::remove(log);
  WriteFile(root_ / "victim", "keep");
  fs::create_symlink(root_ / "victim", log);
  EXPECT_EQ(OSA_cfg_Create(2), 0);
  EXPECT_EQ(ReadFile(root_ / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(log)));
}

// --- files ------------------------------------------------------------

TEST_F(CryptoLayerTest, FilesOpenLockReadWrite) {
  const fs::path f = root_ / "f";
  mode_t old = umask(077);
  OSA_FileHandle h;
  ASSERT_EQ(OSA_OpenFile(f.c_str(), OSA_FILE_CREATE, &h), 0);
  umask(old);
  EXPECT_EQ(Mode(f), 0644u);  // whatever the mask
  uint32_t n = 0;
  ASSERT_EQ(OSA_WriteBytes(&h, 6, "world", 5, &n), 0);
  ASSERT_EQ(OSA_WriteBytes(&h, 0, "hello ", 6, &n), 0);
  EXPECT_EQ(n, 6u);
  // Held exclusively while open.
  int other = open(f.c_str(), O_RDONLY);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1);
  EXPECT_EQ(OSA_CloseFile(&h), 0);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  flock(other, LOCK_UN);

  uint32_t size = 0;
  EXPECT_EQ(OSA_GetFileSize(f.c_str(), &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(OSA_FileExist(f.c_str()), 0);
  EXPECT_EQ(OSA_FileExist((root_ / "none").c_str()), -1);
  EXPECT_EQ(OSA_GetFileSize((root_ / "none").c_str(), &size), -1);

  // Read-only: shared with other readers, writes fail.
  ASSERT_EQ(OSA_OpenFile(f.c_str(), OSA_FILE_READONLY, &h), 0);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  flock(other, LOCK_UN);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  char buffer[32] = {0};
  uint32_t got = 0;
  EXPECT_EQ(OSA_ReadBytes(&h, 6, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "world");
  EXPECT_EQ(OSA_WriteBytes(&h, 0, "x", 1, &n), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(OSA_CloseFile(&h), 0);
  close(other);
  EXPECT_EQ(OSA_CloseFile(&h), -1);  // closed already

  EXPECT_EQ(OSA_OpenFile(f.c_str(), OSA_FILE_READONLY | OSA_FILE_CREATE, &h), -1);
  EXPECT_EQ(ReadFile(f), "hello world");
  // Create empties the file.
  ASSERT_EQ(OSA_OpenFile(f.c_str(), OSA_FILE_CREATE, &h), 0);
  EXPECT_EQ(OSA_CloseFile(&h), 0);
  EXPECT_EQ(ReadFile(f), "");
}

// True once another process or thread waits for a lock on the file.
bool LockWaitedFor(const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line))
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST_F(CryptoLayerTest, FileCreateNeverThroughALinkAndEmptiesOnlyOnceLocked) {
  const fs::path victim = root_ / "victim";
  WriteFile(victim, "keep");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(victim, root_ / "link");
  fs::create_symlink(root_ / "made", root_ / "dangling");
  fs::create_hard_link(victim, root_ / "hard");
  OSA_FileHandle h;
  for (const char* name : {"link", "dangling", "hard"}) {
    SCOPED_TRACE(name);
    int rc = OSA_OpenFile((root_ / name).c_str(), OSA_FILE_CREATE, &h);
    EXPECT_EQ(rc, -1);
    if (rc == 0) OSA_CloseFile(&h);
  }
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(Mode(victim), 0600u);
  EXPECT_FALSE(fs::exists(root_ / "made"));

  // A reader holding the shared lock reads the file whole until it lets go.
  const fs::path f = root_ / "f";
  WriteFile(f, "data");
  int reader = open(f.c_str(), O_RDONLY);
  ASSERT_EQ(flock(reader, LOCK_SH), 0);
  std::atomic<int> rc{1};
  std::thread creator([&] { rc = OSA_OpenFile(f.c_str(), OSA_FILE_CREATE, &h); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!LockWaitedFor(f) && rc == 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(LockWaitedFor(f));
  EXPECT_EQ(ReadFile(f), "data");
  flock(reader, LOCK_UN);
  creator.join();
  close(reader);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(f), "");
  EXPECT_EQ(OSA_CloseFile(&h), 0);
}

// A FIFO's open waits for a writer and its reads for data: no call of the
// layer opens one. Each call runs on its own thread; one found waiting is
// let go by a writer so the test ends either way.
TEST_F(CryptoLayerTest, NonRegularFilesAreNeverOpenedOrWaitedOn) {
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const char* path = fifo.c_str();
  const std::string copy = (root_ / "copy").string();
  auto openAs = [path](uint32_t flags) {
    return [path, flags] {
      OSA_FileHandle h;
      int rc = OSA_OpenFile(path, flags, &h);
      if (rc == 0) OSA_CloseFile(&h);
      return rc;
    };
  };
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"FileExist", [=] { return OSA_FileExist(path); }},
      {"GetFileSize",
       [=] {
         uint32_t n = 0;
         return OSA_GetFileSize(path, &n);
       }},
      {"ReadFile",
       [=] {
         void* data = nullptr;
         uint32_t n = 0;
         int rc = OSA_ReadFile(path, &data, &n);
         std::free(data);
         return rc;
       }},
      {"CopyFile", [=] { return OSA_CopyFile(path, copy.c_str()); }},
      {"OpenFile read-only", openAs(OSA_FILE_READONLY)},
      {"OpenFile read-write", openAs(0)},
      {"OpenFile create", openAs(OSA_FILE_CREATE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = std::async(std::launch::async, c.call);
    bool waited = result.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    EXPECT_FALSE(waited);
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      int writer = open(path, O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
    EXPECT_EQ(result.get(), -1);
  }
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(CryptoLayerTest, WholeFilesCopyCreateMkdirDelete) {
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const fs::path a = root_ / "a";
  const fs::path b = root_ / "b";
  ASSERT_EQ(OSA_WriteFile(a.c_str(), data.data(), static_cast<uint32_t>(data.size())), 0);
  EXPECT_EQ(ReadFile(a), data);
  EXPECT_EQ(Mode(a), 0600u);
  ASSERT_EQ(OSA_WriteFile(a.c_str(), "short", 5), 0);  // replaces
  EXPECT_EQ(ReadFile(a), "short");
  ASSERT_EQ(OSA_WriteFile(a.c_str(), data.data(), static_cast<uint32_t>(data.size())), 0);

  void* read = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(OSA_ReadFile(a.c_str(), &read, &length), 0);
  EXPECT_EQ(std::string(static_cast<char*>(read), length), data);
  std::free(read);
  EXPECT_EQ(OSA_ReadFile((root_ / "none").c_str(), &read, &length), -1);
  EXPECT_EQ(read, nullptr);

  WriteFile(b, "old");
  ASSERT_EQ(OSA_CopyFile(a.c_str(), b.c_str()), 0);  // more than two steps
  EXPECT_EQ(ReadFile(b), data);
  WriteFile(b, "old");
  EXPECT_EQ(OSA_CopyFile((root_ / "none").c_str(), b.c_str()), -1);
  EXPECT_EQ(ReadFile(b), "old");
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  const fs::path c = root_ / "c";
  ASSERT_EQ(OSA_CreateFile(c.c_str()), 0);
  EXPECT_EQ(Mode(c), 0600u);
  WriteFile(c, "kept");
  EXPECT_EQ(OSA_CreateFile(c.c_str()), 0);
  EXPECT_EQ(ReadFile(c), "kept");
  fs::create_symlink(root_ / "target", root_ / "l");
  EXPECT_EQ(OSA_CreateFile((root_ / "l").c_str()), -1);
  EXPECT_FALSE(fs::exists(root_ / "target"));

  const fs::path d = root_ / "d";
  ASSERT_EQ(OSA_Mkdir(d.c_str()), 0);
  EXPECT_EQ(Mode(d), 0700u);
  EXPECT_EQ(OSA_Mkdir(d.c_str()), 0);
  EXPECT_EQ(OSA_Mkdir(c.c_str()), -1);  // a file stands there

  EXPECT_EQ(OSA_DeleteFile(c.c_str()), 0);
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(OSA_DeleteFile(c.c_str()), -1);
}

TEST_F(CryptoLayerTest, PathsLongerThan255BytesAreRefusedNotCut) {
  // 255 bytes fit with the terminator; 256 do not. The long name's first
  // 255 bytes name an existing file, which a cut would touch.
  std::string base = (root_ / "").string();
  std::string fits = base + std::string(255 - base.size(), 'p');
  std::string longer = fits + "q";
  WriteFile(fits, "keep");
  char out[256];
  EXPECT_EQ(OSA_ExpandPath(fits.c_str(), out), 0);
  EXPECT_EQ(std::string(out), fits);
  EXPECT_EQ(OSA_ExpandPath(longer.c_str(), out), -1);
  OSA_FileHandle h;
  EXPECT_EQ(OSA_OpenFile(longer.c_str(), OSA_FILE_CREATE, &h), -1);
  EXPECT_EQ(OSA_WriteFile(longer.c_str(), "x", 1), -1);
  EXPECT_EQ(OSA_DeleteFile(longer.c_str()), -1);
  EXPECT_EQ(OSA_FileExist(longer.c_str()), -1);
  EXPECT_EQ(ReadFile(fits), "keep");
}

// The temporary file of a whole-file write stays within the layer's bound:
// names up to the longest path the layer takes are written, and a
// directory that leaves no room for one is refused before anything is made.
TEST_F(CryptoLayerTest, WholeFileWritesKeepTheirTemporaryNameInTheBound) {
  fs::create_directories(root_ / "w");
  InDirectory here(root_ / "w");
  for (size_t length : {246u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    ASSERT_EQ(OSA_WriteFile(name.c_str(), "whole", 5), 0);
    EXPECT_EQ(ReadFile(name), "whole");
    ASSERT_EQ(OSA_CopyFile(name.c_str(), name.c_str()), 0);
    EXPECT_EQ(ReadFile(name), "whole");
    fs::remove(name);
  }
  std::string deep = (root_ / "d").string();
  while (deep.size() < 246)
    deep += "/" + std::string(std::min<size_t>(100, 246 - deep.size() - 1), 'd');
  fs::create_directories(deep);
  const std::string tight = deep + "/ab";  // 249 bytes: fits, its temporary name would not
  EXPECT_EQ(OSA_WriteFile(tight.c_str(), "x", 1), -1);
  EXPECT_TRUE(fs::is_empty(deep));
  for (const auto& e : fs::directory_iterator(root_ / "w")) ADD_FAILURE() << e.path();
}

// --- locks, semaphores, spin flag ----------------------------------------

TEST(CryptoLayerSync, SemaphoreCountsAndTimesOut) {
  OSA_Semaphore* s = nullptr;
  ASSERT_EQ(OSA_AllocSemaphore(&s, 2), 0);
  uint32_t count = 0;
  EXPECT_EQ(OSA_WaitOnSemaphore(s, 0), 0);
  EXPECT_EQ(OSA_WaitOnSemaphore(s, 10), 0);
  ASSERT_EQ(OSA_QuerySemaphore(s, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(OSA_WaitOnSemaphore(s, 0), -1);
  EXPECT_EQ(OSA_WaitOnSemaphore(s, 20), -1);
  EXPECT_EQ(OSA_PostSemaphore(s), 0);
  ASSERT_EQ(OSA_QuerySemaphore(s, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(OSA_WaitOnSemaphore(s, 0), 0);

  // A wait for ever ends with a post from another thread.
  pthread_t thread;
  ASSERT_EQ(OSA_pthread_create(
                &thread,
                [](void* p) -> void* {
                  OSA_PostSemaphore(static_cast<OSA_Semaphore*>(p));
                  return p;
                },
                s),
            0);
  EXPECT_EQ(OSA_WaitForeverOnSemaphore(s), 0);
  void* result = nullptr;
  EXPECT_EQ(OSA_pthread_join(thread, &result), 0);
  EXPECT_EQ(result, s);
  EXPECT_EQ(OSA_FreeSemaphore(s), 0);
}

struct RwProbe {
  OSA_rwlock_t* lock;
  OSA_Semaphore* got;
  bool write;
};

void* TakeAndReport(void* p) {
  auto* probe = static_cast<RwProbe*>(p);
  if (probe->write)
    OSA_rw_wrlock(probe->lock);
  else
    OSA_rw_rdlock(probe->lock);
  OSA_PostSemaphore(probe->got);
  return nullptr;
}

// Starts a thread that takes the lock and posts got; got shows whether it
// is in.
pthread_t Take(RwProbe* probe) {
  pthread_t thread;
  EXPECT_EQ(OSA_pthread_create(&thread, TakeAndReport, probe), 0);
  return thread;
}

TEST(CryptoLayerSync, ReaderWriterLock) {
  OSA_rwlock_t lock;
  ASSERT_EQ(OSA_rw_init(&lock), 0);
  OSA_Semaphore* got = nullptr;
  ASSERT_EQ(OSA_AllocSemaphore(&got, 0), 0);
  RwProbe reader{&lock, got, false};
  RwProbe writer{&lock, got, true};

  // Readers share; a writer waits for the last of them, which may be a
  // thread other than the first.
  ASSERT_EQ(OSA_rw_rdlock(&lock), 0);
  pthread_t r = Take(&reader);
  EXPECT_EQ(OSA_WaitForeverOnSemaphore(got), 0);
  OSA_pthread_join(r, nullptr);
  pthread_t w = Take(&writer);
  EXPECT_EQ(OSA_WaitOnSemaphore(got, 50), -1);
  EXPECT_EQ(OSA_rw_unlock(&lock), 0);
  EXPECT_EQ(OSA_WaitOnSemaphore(got, 50), -1);  // one reader left
  EXPECT_EQ(OSA_rw_unlock(&lock), 0);
  EXPECT_EQ(OSA_WaitForeverOnSemaphore(got), 0);
  OSA_pthread_join(w, nullptr);

  // A writer keeps readers out until it lets go.
  r = Take(&reader);
  EXPECT_EQ(OSA_WaitOnSemaphore(got, 50), -1);
  EXPECT_EQ(OSA_rw_unlock(&lock), 0);
  EXPECT_EQ(OSA_WaitForeverOnSemaphore(got), 0);
  OSA_pthread_join(r, nullptr);
  EXPECT_EQ(OSA_rw_unlock(&lock), 0);

  // A writer turned reader lets readers in but not writers.
  ASSERT_EQ(OSA_rw_wrlock(&lock), 0);
  ASSERT_EQ(OSA_rw_wr2rdlock(&lock), 0);
  EXPECT_EQ(OSA_rw_wr2rdlock(&lock), -1);  // not a writer any more
  r = Take(&reader);
  EXPECT_EQ(OSA_WaitForeverOnSemaphore(got), 0);
  OSA_pthread_join(r, nullptr);
  w = Take(&writer);
  EXPECT_EQ(OSA_WaitOnSemaphore(got, 50), -1);
  EXPECT_EQ(OSA_rw_unlock(&lock), 0);
  EXPECT_EQ(OSA_rw_unlock(&lock), 0);
  EXPECT_EQ(OSA_WaitForeverOnSemaphore(got), 0);
  OSA_pthread_join(w, nullptr);
  EXPECT_EQ(OSA_rw_unlock(&lock), 0);
  EXPECT_EQ(OSA_rw_unlock(&lock), -1);  // not held

  OSA_FreeSemaphore(got);
  EXPECT_EQ(OSA_rw_destroy(&lock), 0);
}

TEST(CryptoLayerSync, SpinFlagAndMutex) {
  volatile int32_t flag = 1;
  EXPECT_EQ(OSA_test_and_set(&flag), 1);  // taken
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(OSA_test_and_set(&flag), 0);  // was taken already
  OSA_clear_set(&flag);
  EXPECT_EQ(flag, 1);

  OSA_mutex_t mutex;
  ASSERT_EQ(OSA_mutex_init(&mutex), 0);
  EXPECT_EQ(OSA_mutex_lock(&mutex), 0);
  EXPECT_NE(OSA_mutex_trylock(&mutex), 0);
  EXPECT_EQ(OSA_mutex_unlock(&mutex), 0);
  EXPECT_EQ(OSA_mutex_trylock(&mutex), 0);
  EXPECT_EQ(OSA_mutex_unlock(&mutex), 0);
  EXPECT_EQ(OSA_mutex_destroy(&mutex), 0);
  EXPECT_TRUE(OSA_pthread_equal(OSA_pthread_self(), pthread_self()));
}

TEST(CryptoLayerSync, UnicodeSizeAndLength) {
  struct Case {
    std::u16string text;
    uint32_t length;
  };
  for (const Case& c : {Case{u"", 0}, Case{u"a", 1}, Case{u"k\u00e9y\u4e2d", 4}}) {
    const auto* p = reinterpret_cast<const uint16_t*>(c.text.c_str());
    EXPECT_EQ(OSA_UnicodeLength(p), c.length);
    EXPECT_EQ(OSA_UnicodeSize(p), 2 * (c.length + 1));
  }
  EXPECT_EQ(OSA_UnicodeSize(nullptr), 0u);
}

TEST(CryptoLayerSync, RandomBytesDiffer) {
  unsigned char a[32] = {0};
  unsigned char b[32] = {0};
  ASSERT_EQ(OSA_GetRandom(a, sizeof a), 0);
  ASSERT_EQ(OSA_GetRandom(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// --- module start and stop --------------------------------------------

// Every forwarding call, while the module is stopped.
void ExpectStopped() {
  const unsigned char data[4] = {1, 2, 3, 4};
  unsigned char out[64];
  uint32_t length = sizeof out;
  uint64_t context = 0;
  const VSKX_Algorithm pbe{VSKX_OID_PBE_SHA1_3DES, nullptr, 0};
  const VSKX_Algorithm digest{VSKX_OID_DIGEST20, nullptr, 0};
  EXPECT_EQ(VSK_CreateContext(0, &context), -1496);
  EXPECT_EQ(VSK_DestroyContext(1), -1496);
  EXPECT_EQ(VSK_pbeEncrypt(1, &pbe, "pw", data, 4, out, &length), -1496);
  EXPECT_EQ(VSK_pbeDecrypt(1, &pbe, "pw", data, 4, out, &length), -1496);
  EXPECT_EQ(VSK_DigestInit(1, &digest), -1496);
  EXPECT_EQ(VSK_Digest(1, data, 4, out, &length), -1496);
  EXPECT_EQ(OSA_IsInitialized(), 0);
}

void ExpectStarted() {
  uint64_t context = ~uint64_t{0};
  EXPECT_EQ(VSK_CreateContext(0, &context), 0);
  EXPECT_EQ(VSK_DestroyContext(context), 0);
  EXPECT_EQ(OSA_IsInitialized(), 1);
}

TEST(CryptoLayerModule, StartAndStopAreCounted) {
  VSK_ShutdownAll();
  EXPECT_EQ(VSK_Init(nullptr), -1422);
  EXPECT_EQ(VSK_Init2(nullptr, 0), -1422);
  ExpectStopped();

  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_EQ(VSK_Init(&a), 0);
  ASSERT_EQ(VSK_Init2(&b, 5), 0);
  EXPECT_EQ(a, b);  // one session
  ExpectStarted();
  EXPECT_EQ(VSK_Shutdown(), 0);
  ExpectStarted();  // counted down to 1
  EXPECT_EQ(VSK_Shutdown(), 0);
  ExpectStopped();
  EXPECT_EQ(VSK_Shutdown(), 0);  // stopped already
  ExpectStopped();

  // Flag 0x1 of the context call starts the module itself.
  uint64_t context = ~uint64_t{0};
  ASSERT_EQ(VSK_CreateContext(0x1, &context), 0);
  EXPECT_EQ(VSK_DestroyContext(context), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(VSK_Init(&a), 0);
  EXPECT_EQ(VSK_ShutdownAll(), 0);
  ExpectStopped();

  EXPECT_EQ(VSK_SetInitFlags(0), 0);
  EXPECT_EQ(VSK_SetInitFlags(1), -1422);
  EXPECT_EQ(VSK_GetModuleInfo(), -1400);
}

}  // namespace
