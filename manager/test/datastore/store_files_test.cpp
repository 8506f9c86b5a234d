// The file helpers on real files: path splitting, one-file copies across
// block boundaries, and family copies that either land whole or change
// nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "datastore/store_files.h"
#include "pmx/pmx.h"
#include "tulvanemgr/codes.h"

namespace {
namespace fs = std::filesystem;
using datastore::copyDataStore;
using datastore::copyFile;
using datastore::fileNameOp;

// Owns a fresh directory for one test and removes it with its contents on destruction, so
// leftovers of a failed test cannot reach the next one.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen suffix over the X characters in place, so the pattern has to be a
    // writable array and not a string literal.
    char pattern[] = "/tmp/datastore_files.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void Write(const std::string& path, const std::string& content) {
  // The stream is a temporary that is destroyed at the end of this statement, so the content is
  // flushed and closed before the next call reads the file. The parent directory has to exist
  // already.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Read(const std::string& path) {
  // A missing file yields an empty string instead of an error, so comparisons against non-empty
  // text also prove that the file exists.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file under `dir`, as paths relative to it.
std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are left out, so a directory planted to block a copy does not show up in the
    // result.
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

TEST(FileNameOp, SplitsDirectoryNameAndExtension) {
  // The rows fix the rules: the last dot starts the extension ("a.b.c" gives "a.b" and ".c"), a
  // dot inside a directory does not count, and a name that is just ".db" is all extension.
  struct Case {
    const char* path;
    const char* dir;
    const char* name;       // with a directory output
    const char* bareName;   // without one: directory included
    const char* ext;
  } cases[] = {
      {"/var/data/TVX.db", "/var/data", "TVX", "/var/data/TVX", ".db"},
      {"TVX.db", "", "TVX", "TVX", ".db"},
      {"/var/da.ta/TVX", "/var/da.ta", "TVX", "/var/da.ta/TVX", ""},
      {"/var/data/TVX.rfl/1.log", "/var/data/TVX.rfl", "1", "/var/data/TVX.rfl/1", ".log"},
      {"/var/data/", "/var/data", "", "/var/data/", ""},
      {"a.b.c", "", "a.b", "a.b", ".c"},
      {".db", "", "", "", ".db"},
  };
  for (const Case& c : cases) {
    // The "x" fillers show that an output is overwritten even when its part is empty.
    std::string dir = "x", name = "x", bare = "x", ext = "x";
    fileNameOp(c.path, &dir, &name, &ext);
    fileNameOp(c.path, nullptr, &bare, nullptr);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(bare, c.bareName) << c.path;
    EXPECT_EQ(ext, c.ext) << c.path;
  }
  // For an empty path the function leaves its outputs alone, unlike a path with an empty part,
  // which clears them.
  std::string untouched = "kept";
  fileNameOp("", &untouched, nullptr, nullptr);
  EXPECT_EQ(untouched, "kept");
}

TEST(CopyFile, CopiesExactlyAcrossBlockBoundaries) {
  TempDir dir;
  // The sizes cover an empty file, one byte, both sides of 1024 and a run of several blocks with a
  // partial end: 5000 is 4 * 1024 + 904.
  for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
    std::string content;
    // The pattern runs through all 256 byte values, including zero (i = 219 gives 1536, which is 6
    // * 256), so a copy that stops at a zero byte would be noticed.
    for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i * 7 + 3));
    Write(dir / "src", content);
    Write(dir / "dst", std::string(9000, 'x'));  // a longer file is replaced whole
    ASSERT_EQ(copyFile(dir / "src", dir / "dst"), PMX_OK) << size;
    EXPECT_EQ(Read(dir / "dst"), content) << size;
  }
  EXPECT_EQ(copyFile(dir / "missing", dir / "dst"), PMX_ERR_NOT_FOUND);
}

class CopyDataStoreTest : public ::testing::Test {
 protected:
  // Beside the family members stand near misses that must not be copied: other extensions, a
  // journal whose name merely begins with the main file's, a store sharing the prefix, and a
  // non-log file in the log directory. One test calls this again to restore the files between its
  // cases.
  void SetUp() override {
    Write(dir_ / "TVX.db", "main");
    Write(dir_ / "TVX.00", "first");
    Write(dir_ / "TVX.01", "second");
    Write(dir_ / "TVX.lck", "lock");
    Write(dir_ / "TVX.txt", "other");
    Write(dir_ / "TVX.db-journal", "journal");
    Write(dir_ / "TVXOTHER.db", "another store");
    fs::create_directory(dir_ / "TVX.rfl");
    Write(dir_ / "TVX.rfl/1.log", "log one");
    Write(dir_ / "TVX.rfl/2.log", "log two");
    Write(dir_ / "TVX.rfl/notes.txt", "not a log");
    // The old backup: one companion and one log that the new copy lacks.
    Write(dir_ / "TVXBAK.db", "old main");
    Write(dir_ / "TVXBAK.02", "old third");
    fs::create_directory(dir_ / "TVXBAK.rfl");
    Write(dir_ / "TVXBAK.rfl/0.log", "old log");
  }

  uint32_t Backup(const datastore::FamilyCheck& check = nullptr) {
    return copyDataStore(dir_ / "TVX.db", dir_ / "TVXBAK.db", dir_.path().string(), check);
  }

  // Has to match the TVXBAK files planted in SetUp; a copy that fails must leave exactly this set.
  std::set<std::string> OldBackup() const {
    return {"TVXBAK.db", "TVXBAK.02", "TVXBAK.rfl/0.log"};
  }
  std::set<std::string> Backups() const {
    std::set<std::string> out;
    for (const std::string& f : Files(dir_.path())) {
      // A match at position 0 is a prefix test. It also catches temporary files whose names start
      // with the target's, so a leftover would break the set comparisons.
      if (f.rfind("TVXBAK", 0) == 0) out.insert(f);
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(CopyDataStoreTest, CopiesTheFamilyAndReplacesTheOldOneWhole) {
  // Stays empty if the check is not called, and then the directory comparison below fails.
  std::string checked;
  ASSERT_EQ(Backup([&](const std::string& main) {
              checked = main;
              return Read(main) == "main";  // the check sees the copied file
            }),
            tvmgr::kOk);
  EXPECT_EQ(fs::path(checked).parent_path(), dir_.path());
  // The .02 companion and 0.log of the old backup are gone, although the new family has nothing to
  // overwrite them with.
  EXPECT_EQ(Backups(), (std::set<std::string>{"TVXBAK.db", "TVXBAK.00", "TVXBAK.01",
                                              "TVXBAK.rfl/1.log", "TVXBAK.rfl/2.log"}));
  EXPECT_EQ(Read(dir_ / "TVXBAK.db"), "main");
  EXPECT_EQ(Read(dir_ / "TVXBAK.01"), "second");
  EXPECT_EQ(Read(dir_ / "TVXBAK.rfl/2.log"), "log two");
  // The source is untouched and nothing temporary is left.
  EXPECT_EQ(Read(dir_ / "TVX.lck"), "lock");
  for (const std::string& f : Files(dir_.path())) EXPECT_EQ(f.find("~"), std::string::npos) << f;
}

TEST_F(CopyDataStoreTest, AFailedCopyLeavesTheOldBackupAsItWas) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    datastore::FamilyCheck check;
    uint32_t code;
  } cases[] = {
      {"check refuses", [] {}, [](const std::string&) { return false; }, 0xEB4ED05E},
      // A directory where a copied file must go: the target cannot be written.
      {"target blocked", [this] { fs::create_directory(dir_ / "TVXBAK.01.~copy"); }, nullptr,
       0xEB4ED05E},
      {"log target blocked", [this] { fs::create_directory(dir_ / "TVXBAK.rfl/2.log.~copy"); },
       nullptr, 0xEB4ED05E},
      {"no main file", [this] { fs::remove(dir_ / "TVX.db"); }, nullptr, 0xEB4ED05E},
  };
  for (const Case& c : cases) {
    // Rewrites every file the previous case may have changed or removed, such as the deleted main
    // file; creating the directories again is harmless.
    SetUp();
    c.plant();
    EXPECT_EQ(Backup(c.check), c.code) << c.what;
    EXPECT_EQ(Backups(), OldBackup()) << c.what;
    EXPECT_EQ(Read(dir_ / "TVXBAK.db"), "old main") << c.what;
    // The planted blockers also carry "~copy" in their names but are directories, so what this
    // finds are temporary files the failed copy left behind.
    for (const std::string& f : Files(dir_.path())) {
      EXPECT_EQ(f.find("~copy"), std::string::npos) << c.what << ": " << f;
    }
    // SetUp does not remove these blockers, so without this step the next case would fail for the
    // wrong reason. Removing a path that does not exist is no error.
    fs::remove_all(dir_ / "TVXBAK.01.~copy");
    fs::remove_all(dir_ / "TVXBAK.rfl/2.log.~copy");
  }
}

TEST_F(CopyDataStoreTest, RefusesBadNamesAndMissingSources) {
  const std::string data = dir_.path().string();
  EXPECT_EQ(copyDataStore("", dir_ / "TVXBAK.db", data, nullptr), tvmgr::kBadDocument);
  EXPECT_EQ(copyDataStore(dir_ / "TVX.db", "", data, nullptr), tvmgr::kBadDocument);
  // A path ending in a slash has an empty file name, so it is refused like an empty path.
  EXPECT_EQ(copyDataStore(data + "/", dir_ / "TVXBAK.db", data, nullptr), tvmgr::kBadDocument);
  EXPECT_EQ(copyDataStore(dir_ / "NONE.db", dir_ / "TVXBAK.db", data, nullptr), 0xEB4ED05Eu);
  EXPECT_EQ(copyDataStore(dir_ / "gone/TVX.db", dir_ / "TVXBAK.db", data, nullptr),
            0xEB4ED05Eu);
  EXPECT_EQ(Backups(), OldBackup());
  // A bare source name is looked up in the data directory.
  EXPECT_EQ(copyDataStore("TVX.db", dir_ / "TVXBAK.db", data, nullptr), tvmgr::kOk);
  EXPECT_EQ(Read(dir_ / "TVXBAK.db"), "main");
}

}  // namespace
