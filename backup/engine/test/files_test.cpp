// Embedded files: security files, user files from the include list and the
// key store, each restored only under its own flag.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine_fixture.h"
#include "pmx/pmx.h"

namespace vaulttest {
namespace {

mode_t Mode(const fs::path& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class FilesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    sec_ = root_ / "sec";
    WriteFile(sec_ / "a.dat", "security a");
    WriteFile(sec_ / "sub" / "b.dat", std::string(2000, 'b'));
    std::string dir = sec_.string() + "/";
    std::snprintf(BkrVeskDir, sizeof BkrVeskDir, "%s", dir.c_str());
    user_ = root_ / "user.txt";
    WriteFile(user_, "user data");
    WriteFile(root_ / "include.lst", user_.string() + ";");
    include_ = (root_ / "include.lst").string();
  }
  // Files go, directories stay: a restored file is written into its
  // directory, which the restore does not create.
  void RemoveAll() {
    for (const auto& e : fs::recursive_directory_iterator(sec_))
      if (e.is_regular_file()) fs::remove(e.path());
    fs::remove(user_);
  }
  fs::path sec_, user_;
  std::string include_;
};

TEST_F(FilesTest, EachKindOfFileComesBackOnlyUnderItsFlag) {
  ASSERT_EQ(Backup(VLT_BACKUP_SECURITY_FILES | VLT_BACKUP_USER_FILES, Set(), 0, include_.c_str()), 0);
  std::string set = ReadFile(Set());
  // 2,000 bytes make 2,668 base64 characters.
  EXPECT_NE(set.find("<file size=\"             a6c\" name=\"" + (sec_ / "sub/b.dat").string() +
                     "\" encoding=\"base64\" type=\"vesk\">"),
            std::string::npos);
  EXPECT_TRUE(reports_.has("Backing up security file: " + (sec_ / "a.dat").string()));
  EXPECT_TRUE(reports_.has("Backing up file: " + user_.string()));

  RemoveAll();
  ASSERT_EQ(Restore(VLT_RESTORE_USER_FILES, Set().c_str()), 0);
  EXPECT_EQ(ReadFile(user_), "user data");
  EXPECT_FALSE(fs::exists(sec_ / "a.dat"));
  // Files only: the directory is asked for no restore, only to stay open.
  EXPECT_EQ(fake::Dir().restoreFlags, std::vector<uint32_t>{0x1u});
  EXPECT_FALSE(reports_.has("Starting database restore..."));

  RemoveAll();
  ASSERT_EQ(Restore(VLT_RESTORE_SECURITY_FILES, Set().c_str()), 0);
  EXPECT_FALSE(fs::exists(user_));
  EXPECT_EQ(ReadFile(sec_ / "a.dat"), "security a");
  EXPECT_EQ(ReadFile(sec_ / "sub/b.dat"), std::string(2000, 'b'));

  // An element of a type the engine does not know is never restored.
  RemoveAll();
  std::string text = ReadFile(Set());
  size_t at = text.find("type=\"user\">");
  text.replace(at, 12, "type=\"usex\">");
  std::ofstream(Set(), std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(Restore(VLT_RESTORE_USER_FILES | VLT_RESTORE_SECURITY_FILES, Set().c_str()), 0);
  EXPECT_FALSE(fs::exists(user_));
  EXPECT_TRUE(fs::exists(sec_ / "a.dat"));
}

// A restored file is written beside its target under "<target>.vltpart".
// Whatever is found under that name (a link planted to make the restore
// write elsewhere, or a partial file a broken restore left) is put aside:
// the link's target stays as it was and the file still comes back whole.
TEST_F(FilesTest, WhatLiesAtThePartialFileIsReplacedNotWrittenThrough) {
  ASSERT_EQ(Backup(VLT_BACKUP_SECURITY_FILES | VLT_BACKUP_USER_FILES, Set(), 0, include_.c_str()), 0);
  const fs::path victim = root_ / "victim.txt";
  struct Case {
    const char* what;
    fs::path target;
    uint32_t flags;
    std::string content;
    std::function<void(const fs::path& partial)> plant;
  } cases[] = {
      {"user file, link to a file", user_, VLT_RESTORE_USER_FILES, "user data",
       [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"security file, link to a file", sec_ / "a.dat", VLT_RESTORE_SECURITY_FILES, "security a",
       [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"user file, dangling link", user_, VLT_RESTORE_USER_FILES, "user data",
       [&](const fs::path& p) { fs::create_symlink(root_ / "made.txt", p); }},
      {"security file, stale partial file", sec_ / "sub/b.dat", VLT_RESTORE_SECURITY_FILES,
       std::string(2000, 'b'), [&](const fs::path& p) { WriteFile(p, "stale and longer " + std::string(3000, 's')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveAll();
    WriteFile(victim, "not to be touched");
    fs::path partial = c.target;
    partial += ".vltpart";
    c.plant(partial);
    ASSERT_EQ(Restore(c.flags, Set().c_str()), 0);
    EXPECT_EQ(ReadFile(victim), "not to be touched");
    EXPECT_FALSE(fs::exists(root_ / "made.txt"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.target)));
    EXPECT_EQ(ReadFile(c.target), c.content);
    EXPECT_EQ(Mode(c.target), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
  }
}

// A restore a remote client asked for writes a user file only inside the
// backup directory and a security file only below the security files'
// directory; a name elsewhere is counted and passed over, the rest restored.
// The console's restore keeps the names as recorded.
TEST_F(FilesTest, AConfinedRestoreWritesOnlyWhereAClientMayHaveTheFiles) {
  const fs::path inside = root_ / "sets" / "inside.txt";
  WriteFile(inside, "inside");
  WriteFile(root_ / "include.lst", user_.string() + ";" + inside.string() + ";");
  fake::Dir().params["q7r.backup.dir"] = (root_ / "sets").string();
  ASSERT_EQ(Backup(VLT_BACKUP_SECURITY_FILES | VLT_BACKUP_USER_FILES, Set(), 0, include_.c_str()), 0);
  const std::string sec = sec_.string() + "/";
  const std::string other = (root_ / "sec2").string() + "/";
  fs::create_directories(root_ / "sec2");
  struct Case {
    const char* what;
    uint32_t flags;
    std::string veskDir;
    int result;
    std::vector<fs::path> back, missing;
  } cases[] = {
      {"confined user files", VLT_RESTORE_USER_FILES | VLT_RESTORE_CONFINED, sec, PMX_ERR_ACCESS,
       {inside}, {user_}},
      {"user files of the console", VLT_RESTORE_USER_FILES, sec, 0, {inside, user_}, {}},
      {"confined security files", VLT_RESTORE_SECURITY_FILES | VLT_RESTORE_CONFINED, sec, 0,
       {sec_ / "a.dat", sec_ / "sub/b.dat"}, {}},
      {"confined security files, another directory now",
       VLT_RESTORE_SECURITY_FILES | VLT_RESTORE_CONFINED, other, PMX_ERR_ACCESS, {},
       {sec_ / "a.dat", sec_ / "sub/b.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveAll();
    fs::remove(inside);
    std::snprintf(BkrVeskDir, sizeof BkrVeskDir, "%s", c.veskDir.c_str());
    reports_ = Reports{};
    EXPECT_EQ(Restore(c.flags, Set().c_str()), c.result);
    for (const fs::path& p : c.back) EXPECT_FALSE(ReadFile(p).empty()) << p;
    for (const fs::path& p : c.missing) {
      EXPECT_FALSE(fs::exists(p)) << p;
      EXPECT_FALSE(fs::exists(p.string() + ".vltpart")) << p;
    }
    EXPECT_EQ(reports_.has("Restore completed successfully"), c.result == 0);
  }
}

TEST_F(FilesTest, CountedEmbeddingErrorsFailTheBackup) {
  // "/a;;/b;": the empty path fails and is counted; the others are embedded.
  // A file that opens but cannot be read is counted too.
  WriteFile(root_ / "include.lst",
            user_.string() + ";;" + (sec_ / "a.dat").string() + ";/proc/self/mem;");
  EXPECT_EQ(Backup(VLT_BACKUP_USER_FILES, Set(), 0, include_.c_str()), VLT_ERR_INCOMPLETE);
  EXPECT_TRUE(reports_.has("Backup of file  failed!  Err = "));
  EXPECT_TRUE(reports_.has("Backup of file /proc/self/mem failed!  Err = "));
  EXPECT_TRUE(reports_.has("2 Errors!"));
  EXPECT_FALSE(reports_.has("Backup completed successfully"));
  EXPECT_NE(ReadFile(Set()).find((sec_ / "a.dat").string()), std::string::npos);

  // A relative name is not taken in the server's working directory.
  WriteFile(root_ / "include.lst", "include.lst;" + user_.string() + ";");
  reports_ = Reports{};
  EXPECT_EQ(Backup(VLT_BACKUP_USER_FILES, Set(), 0, include_.c_str()), VLT_ERR_INCOMPLETE);
  EXPECT_TRUE(reports_.has("Backup of file include.lst failed!  Err = -4"));
  EXPECT_TRUE(reports_.has("1 Error!"));
  EXPECT_NE(ReadFile(Set()).find(user_.string()), std::string::npos);

  // An include list path too long to keep: the backup goes on without it
  // and reports the error.
  std::string tooLong(300, 'i');
  reports_ = Reports{};
  EXPECT_EQ(Backup(VLT_BACKUP_USER_FILES, Set(), 0, tooLong.c_str()), VLT_ERR_PARAMETER);
  EXPECT_TRUE(reports_.has("Database backup finished"));
  EXPECT_EQ(ReadFile(Set()).find("<file "), std::string::npos);

  // More than ten directories: the rest are refused, counted once each.
  fs::path deep = sec_;
  for (int i = 0; i < 11; ++i) WriteFile((deep /= "d") / "f", "x");
  reports_ = Reports{};
  EXPECT_EQ(Backup(VLT_BACKUP_SECURITY_FILES, Set()), VLT_ERR_RECURSION);
  EXPECT_TRUE(reports_.has("Recursion limit has been reached!"));
}

TEST_F(FilesTest, KeyStoreAndSecurityFilesBothComeBack) {
  SetUpKeystore();
  fs::path ks = root_ / "ks";
  std::string sys = ReadFile(ks / "sys.key");
  ASSERT_EQ(Backup(VLT_BACKUP_SECURITY_FILES | VLT_BACKUP_KEYSTORE, Set(), 0, nullptr, "pw"), 0);
  EXPECT_TRUE(reports_.has("VESK BACKUP: \"VESK Files have been backed up Successfully\""));
  EXPECT_FALSE(fs::exists(root_ / "data/dsvesk.bak"));
  std::string set = ReadFile(Set());
  EXPECT_NE(set.find((root_ / "data/dsvesk.bak").string() + "\" encoding=\"base64\" type=\"vesk\">"),
            std::string::npos);
  EXPECT_EQ(set.find("user key bytes"), std::string::npos);  // encrypted

  RemoveAll();
  fs::remove_all(ks);
  fs::create_directories(ks);
  ASSERT_FALSE(fs::exists(sec_ / "a.dat"));
  ASSERT_EQ(Restore(VLT_RESTORE_KEYSTORE | VLT_RESTORE_SECURITY_FILES, Set().c_str(), nullptr,
                    nullptr, "pw"),
            0);
  EXPECT_TRUE(reports_.has("VESK RESTORE: \"VESK Files have been Restored Successfully\""));
  EXPECT_EQ(ReadFile(ks / "sys.key"), sys);
  EXPECT_EQ(ReadFile(ks / "0/user.key"), "user key bytes");
  EXPECT_EQ(Mode(ks / "sys.key"), 0600u);
  EXPECT_EQ(Mode(ks / "0/user.key"), 0600u);
  EXPECT_EQ(Mode(ks / "0"), 0700u);
  EXPECT_EQ(ReadFile(sec_ / "a.dat"), "security a");  // not taken for the key store
  EXPECT_FALSE(fs::exists(root_ / "data/dsvesk.bak"));
}

TEST_F(FilesTest, KeyStoreTransferFileIsNeverWrittenThroughALink) {
  SetUpKeystore();
  fs::path victim = root_ / "victim.txt";
  WriteFile(victim, "not for the key store");
  fs::create_directories(root_ / "data");
  fs::create_symlink(victim, root_ / "data/dsvesk.bak");
  ASSERT_EQ(Backup(VLT_BACKUP_KEYSTORE, Set(), 0, nullptr, "pw"), 0);
  EXPECT_EQ(ReadFile(victim), "not for the key store");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "data/dsvesk.bak")));
}

TEST_F(FilesTest, KeyStoreWithoutFilesFailsTheBackup) {
  SetUpKeystore();
  fs::remove_all(root_ / "ks");
  fs::create_directories(root_ / "ks");
  EXPECT_EQ(Backup(VLT_BACKUP_KEYSTORE, Set(), 0, nullptr, "pw"), VLT_ERR_SET_WRITE);
  EXPECT_TRUE(reports_.has("VESK BACKUP: \"VESK Files have not been backed up\""));
  EXPECT_TRUE(fake::Dir().backupFlags.empty());  // stopped before the database backup
}

}  // namespace
}  // namespace vaulttest
