/*
 * Exercises the file and folder calls against the real file system. Each test gets its own
 * temporary folder from the fixture, builds its paths inside it and loses the folder afterwards,
 * so tests share no files. Most of them write through one handle, close it and open the path
 * again, so what they check is what reached the file and not the state of the first handle.
 * Refusals are checked together with their side effects: the returned handle is null and nothing
 * was created or changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pmx/pmx.h"

namespace {

// SetUp must succeed before path() is of use, since dir_ is empty until then.
class PmxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so this must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/pmxfilesXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(PmxFiles, WriteReadAtOffsetsWithEndOfFile) {
  Pmx_FileHandle_t* file = nullptr;
  ASSERT_EQ(Pmx_FileOpen(path("a").c_str(), 0x302, 0, 0, &file), PMX_OK);
  uint32_t n = 0;
  ASSERT_EQ(Pmx_FileWrite(file, 0, "hello world", 11, &n), PMX_OK);
  EXPECT_EQ(n, 11u);
  // Overwrites bytes 6 to 10 in place, giving "hello WORLD". The size stays 11, which shows that a
  // write at an offset neither appends nor truncates.
  ASSERT_EQ(Pmx_FileWrite(file, 6, "WORLD", 5, &n), PMX_OK);
  EXPECT_EQ(Pmx_FileCommit(file), PMX_OK);
  uint64_t size = 0;
  ASSERT_EQ(Pmx_FileSize(file, &size), PMX_OK);
  EXPECT_EQ(size, 11u);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  EXPECT_EQ(file, nullptr);

  struct stat st;
  ASSERT_EQ(stat(path("a").c_str(), &st), 0);
  // The permissions argument was 0, which stands for the default and not for a file without
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // created private by default

  ASSERT_EQ(Pmx_FileOpen(path("a").c_str(), PMX_FILE_READ, PMX_FILE_HINT_SEQUENTIAL, 0, &file),
            PMX_OK);
  char buffer[8] = {};
  ASSERT_EQ(Pmx_FileRead(file, 0, buffer, 8, &n), PMX_OK);
  // Bytes 0 to 7. The buffer is full and has no terminator, so the string is built from n.
  EXPECT_EQ(std::string(buffer, n), "hello WO");
  // The last partial block comes with the end-of-file code.
  EXPECT_EQ(Pmx_FileRead(file, 8, buffer, 8, &n), PMX_ERR_EOF);
  // Only 11 - 8 = 3 bytes are left, so callers must use n even when the code is end of file.
  EXPECT_EQ(std::string(buffer, n), "RLD");
  EXPECT_EQ(Pmx_FileRead(file, 11, buffer, 8, &n), PMX_ERR_EOF);
  // Starting exactly at the end gives the same code with nothing read; n is what tells the two
  // cases apart.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Pmx_FileRead(file, 0, buffer, 0, &n), PMX_OK);  // nothing asked
  // A reader cannot write.
  EXPECT_NE(Pmx_FileWrite(file, 0, "x", 1, &n), PMX_OK);
  EXPECT_EQ(n, 0u);
  uint64_t position = 0;
  // The third argument picks the base: 2 is the end of the file and 1 the current position. From
  // 11, a step of -1 gives 10; a step of -20 would land at -10 and is refused, as is the unknown
  // base 3.
  EXPECT_EQ(Pmx_FileSeek(file, 0, 2, &position), PMX_OK);
  EXPECT_EQ(position, 11u);
  EXPECT_EQ(Pmx_FileSeek(file, -1, 1, &position), PMX_OK);
  EXPECT_EQ(position, 10u);
  EXPECT_EQ(Pmx_FileSeek(file, -20, 1, &position), PMX_ERR_BAD_PARAM);
  EXPECT_EQ(Pmx_FileSeek(file, 0, 3, &position), PMX_ERR_BAD_PARAM);
  // Closing sets the caller's pointer to null, so a copy is needed to try the old handle again.
  Pmx_FileHandle_t* stale = file;
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  EXPECT_EQ(Pmx_FileRead(stale, 0, buffer, 1, &n), PMX_ERR_BAD_HANDLE);
  EXPECT_EQ(Pmx_FileClose(&stale), PMX_ERR_BAD_HANDLE);
}

TEST_F(PmxFiles, OpenModesKeepOrReplaceContent) {
  Pmx_FileHandle_t* file = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(Pmx_FileOpen(path("log").c_str(), 0x10a, 0, 0, &file), PMX_OK);
  ASSERT_EQ(Pmx_FileWrite(file, 0, "one\n", 4, &n), PMX_OK);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);

  // Create-when-missing keeps what is there; appending goes after it.
  ASSERT_EQ(Pmx_FileOpen(path("log").c_str(), 0x10a, 0, 0, &file), PMX_OK);
  uint64_t end = 0;
  ASSERT_EQ(Pmx_FileSeek(file, 0, 2, &end), PMX_OK);
  EXPECT_EQ(end, 4u);
  // The offset comes from the seek to the end, so the four new bytes follow the first four and the
  // size becomes 8.
  ASSERT_EQ(Pmx_FileWrite(file, end, "two\n", 4, &n), PMX_OK);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);

  uint64_t size = 0;
  ASSERT_EQ(Pmx_FileOpen(path("log").c_str(), 0x103, 0, 0, &file), PMX_OK);
  ASSERT_EQ(Pmx_FileSize(file, &size), PMX_OK);
  EXPECT_EQ(size, 8u);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);

  // Create-or-replace empties it.
  ASSERT_EQ(Pmx_FileOpen(path("log").c_str(), 0x302, 0, 0, &file), PMX_OK);
  ASSERT_EQ(Pmx_FileSize(file, &size), PMX_OK);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
}

// A new file only: whatever is at the path already, a link above all, is
// refused and left as it was, and a link's target is neither written nor
// made.
TEST_F(PmxFiles, CreateNewRefusesWhatIsThereAndNeverFollowsALink) {
  // The assertions return from this lambda only; after a failed one the test carries on, though it
  // is marked as failed.
  auto write = [&](const std::string& p, const char* text) {
    Pmx_FileHandle_t* file = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(Pmx_FileOpen(p.c_str(), 0x302, 0, 0, &file), PMX_OK);
    ASSERT_EQ(Pmx_FileWrite(file, 0, text, uint32_t(std::strlen(text)), &n), PMX_OK);
    ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  };
  // Returns "-" when the file cannot be opened, which differs from the texts written here. The
  // fatal assertions need a void function, so they cannot be used in this one.
  auto read = [&](const std::string& p) {
    Pmx_FileHandle_t* file = nullptr;
    char buffer[64] = {};
    uint32_t n = 0;
    if (Pmx_FileOpen(p.c_str(), PMX_FILE_READ, 0, 0, &file) != PMX_OK) return std::string("-");
    Pmx_FileRead(file, 0, buffer, sizeof buffer, &n);
    Pmx_FileClose(&file);
    return std::string(buffer, n);
  };
  write(path("file"), "kept");
  write(path("target"), "target kept");
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  // The target "made" does not exist yet. An open that followed the link would create it, which
  // the access check further down would notice.
  ASSERT_EQ(symlink(path("made").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(Pmx_DirCreate(path("folder").c_str()), PMX_OK);

  // The extra flags in the table must not weaken the refusal: asking also to create or truncate
  // still leaves an existing file alone.
  const unsigned kNew = PMX_FILE_CREATE_NEW | PMX_FILE_WRITE;
  struct Case {
    const char* what;
    std::string path;
    unsigned flags;
  } refused[] = {
      {"existing file", path("file"), kNew},
      {"existing file, with create and truncate", path("file"),
       kNew | PMX_FILE_CREATE | PMX_FILE_TRUNCATE},
      {"link to a file", path("link"), kNew | PMX_FILE_TRUNCATE},
      {"dangling link", path("dangling"), kNew | PMX_FILE_READ},
      {"folder", path("folder"), kNew},
  };
  for (const Case& c : refused) {
    // Starts as a non-null value that is no handle, so a null afterwards proves that the failed
    // open cleared it.
    Pmx_FileHandle_t* file = reinterpret_cast<Pmx_FileHandle_t*>(0x1);
    EXPECT_EQ(Pmx_FileOpen(c.path.c_str(), c.flags, 0, 0, &file), PMX_ERR_EXISTS) << c.what;
    EXPECT_EQ(file, nullptr) << c.what;
  }
  // Truncation was asked for on both paths, so intact text shows that the refusal came before any
  // change.
  EXPECT_EQ(read(path("file")), "kept");
  EXPECT_EQ(read(path("target")), "target kept");
  EXPECT_EQ(access(path("made").c_str(), F_OK), -1);
  Pmx_FileHandle_t* file = nullptr;
  EXPECT_EQ(Pmx_FileOpen(path("x").c_str(), PMX_FILE_CREATE_NEW | PMX_FILE_READ, 0, 0, &file),
            PMX_ERR_BAD_PARAM);  // a reader makes nothing

  // A path that is free gets a new file, private unless asked otherwise.
  ASSERT_EQ(Pmx_FileOpen(path("new").c_str(), kNew, 0, 0, &file), PMX_OK);
  uint32_t n = 0;
  ASSERT_EQ(Pmx_FileWrite(file, 0, "new", 3, &n), PMX_OK);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  EXPECT_EQ(read(path("new")), "new");
  struct stat st;
  // lstat looks at the entry itself, so a link at this path would not pass as a regular file.
  ASSERT_EQ(lstat(path("new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PmxFiles, OpenRefusals) {
  // One refused open: the arguments, the code it must give, and a label for the failure message.
  struct Case {
    const char* what;
    std::string path;
    unsigned flags, hints, permissions;
    int code;
  } cases[] = {
      {"missing file", path("none"), PMX_FILE_READ, 0, 0, PMX_ERR_NOT_FOUND},
      {"missing file for update", path("none"), PMX_FILE_WRITE, 0, 0, PMX_ERR_NOT_FOUND},
      {"missing folder", path("no/file"), 0x302, 0, 0, PMX_ERR_NOT_FOUND},
      {"a folder", dir_, PMX_FILE_READ, 0, 0, PMX_ERR_BAD_PARAM},
      {"neither read nor write", path("x"), PMX_FILE_CREATE, 0, 0, PMX_ERR_BAD_PARAM},
      {"unknown flag", path("x"), 0x1000 | PMX_FILE_WRITE, 0, 0, PMX_ERR_BAD_PARAM},
      {"create without write", path("x"), 0x101, 0, 0, PMX_ERR_BAD_PARAM},
      {"unknown hint", path("x"), 0x302, 0x10, 0, PMX_ERR_BAD_PARAM},
      {"bad permissions", path("x"), 0x302, 0, 0100000, PMX_ERR_BAD_PARAM},
      {"empty path", "", PMX_FILE_READ, 0, 0, PMX_ERR_BAD_PARAM},
  };
  for (const auto& c : cases) {
    // A non-null start value makes the null check below mean something.
    Pmx_FileHandle_t* file = reinterpret_cast<Pmx_FileHandle_t*>(0x1);
    EXPECT_EQ(Pmx_FileOpen(c.path.c_str(), c.flags, c.hints, c.permissions, &file), c.code)
        << c.what;
    EXPECT_EQ(file, nullptr) << c.what;
  }
  // Covers every case in the table that names "x", including those whose flags ask for creation.
  EXPECT_EQ(access(path("x").c_str(), F_OK), -1);  // nothing was created
}

// "a" is left empty and "b" holds one byte, so the size read later tells which of them survived
// the rename.
TEST_F(PmxFiles, DeleteAndRename) {
  Pmx_FileHandle_t* file = nullptr;
  ASSERT_EQ(Pmx_FileOpen(path("a").c_str(), 0x302, 0, 0, &file), PMX_OK);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  ASSERT_EQ(Pmx_FileOpen(path("b").c_str(), 0x302, 0, 0, &file), PMX_OK);
  uint32_t n;
  ASSERT_EQ(Pmx_FileWrite(file, 0, "b", 1, &n), PMX_OK);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  // Rename replaces the destination.
  EXPECT_EQ(Pmx_FileRename(path("b").c_str(), path("a").c_str()), PMX_OK);
  // The source name is gone after the first rename, so repeating the call finds nothing.
  EXPECT_EQ(Pmx_FileRename(path("b").c_str(), path("a").c_str()), PMX_ERR_NOT_FOUND);
  ASSERT_EQ(Pmx_FileOpen(path("a").c_str(), PMX_FILE_READ, 0, 0, &file), PMX_OK);
  uint64_t size = 0;
  EXPECT_EQ(Pmx_FileSize(file, &size), PMX_OK);
  // One byte: the content came from "b" and replaced the empty file.
  EXPECT_EQ(size, 1u);
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  EXPECT_EQ(Pmx_FileDelete(path("a").c_str()), PMX_OK);
  EXPECT_EQ(Pmx_FileDelete(path("a").c_str()), PMX_ERR_NOT_FOUND);
}

TEST_F(PmxFiles, DirectoryListingMatchesPatternSorted) {
  ASSERT_EQ(Pmx_DirCreate(path("sub").c_str()), PMX_OK);
  EXPECT_EQ(Pmx_DirCreate(path("sub").c_str()), PMX_ERR_EXISTS);
  EXPECT_EQ(Pmx_DirCreate(path("no/sub").c_str()), PMX_ERR_NOT_FOUND);
  // Created out of alphabetical order, so a sorted listing cannot come from creation order alone.
  for (const char* name : {"b.log", "a.log", "c.txt", ".hidden.log"}) {
    Pmx_FileHandle_t* file = nullptr;
    ASSERT_EQ(Pmx_FileOpen(path(name).c_str(), 0x302, 0, 0, &file), PMX_OK);
    uint32_t n;
    ASSERT_EQ(Pmx_FileWrite(file, 0, "12345", 5, &n), PMX_OK);
    ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  }
  // Collects the names that match a pattern, with "/" added to folders so that one comparison
  // checks both name and kind. Files must report the five bytes written above; a folder's size is
  // not compared.
  auto list = [&](const char* pattern) {
    std::vector<std::string> names;
    Pmx_DirHandle_t* dir = nullptr;
    EXPECT_EQ(Pmx_DirOpen(dir_.c_str(), pattern, &dir), PMX_OK);
    Pmx_DirEntry_t entry;
    // Any code other than PMX_OK ends the loop. The read after it checks that the listing is at
    // its end, and that asking again there still gives the end-of-file code.
    while (Pmx_DirRead(dir, &entry) == PMX_OK) {
      std::string name = entry.name;
      if (entry.attributes & PMX_ATTR_DIRECTORY) name += "/";
      else EXPECT_EQ(entry.size, 5u) << name;
      names.push_back(name);
    }
    EXPECT_EQ(Pmx_DirRead(dir, &entry), PMX_ERR_EOF);
    EXPECT_EQ(Pmx_DirClose(&dir), PMX_OK);
    return names;
  };
  // Unlike in a shell, the star also matches a name with a leading dot.
  EXPECT_EQ(list("*.log"), (std::vector<std::string>{".hidden.log", "a.log", "b.log"}));
  EXPECT_EQ(list("*"),
            (std::vector<std::string>{".hidden.log", "a.log", "b.log", "c.txt", "sub/"}));
  // A null pattern lists everything.
  EXPECT_EQ(list(nullptr), list("*"));
  EXPECT_EQ(list("?.txt"), (std::vector<std::string>{"c.txt"}));
  // A pattern without matches still opens; the listing is just empty.
  EXPECT_TRUE(list("*.so").empty());

  // An entry that cannot be examined (a dangling link) is still listed and
  // does not turn the listing into a failure.
  ASSERT_EQ(symlink("nowhere", path("dangling.lnk").c_str()), 0);
  Pmx_DirHandle_t* links = nullptr;
  ASSERT_EQ(Pmx_DirOpen(dir_.c_str(), "*.lnk", &links), PMX_OK);
  Pmx_DirEntry_t link;
  // Only the name is compared, because the link has no target whose size could be known.
  ASSERT_EQ(Pmx_DirRead(links, &link), PMX_OK);
  EXPECT_STREQ(link.name, "dangling.lnk");
  EXPECT_EQ(Pmx_DirClose(&links), PMX_OK);

  Pmx_DirHandle_t* dir = nullptr;
  EXPECT_EQ(Pmx_DirOpen(path("none").c_str(), "*", &dir), PMX_ERR_NOT_FOUND);
  EXPECT_EQ(dir, nullptr);
  // The failed open left dir null, and closing null is refused like any unknown handle.
  EXPECT_EQ(Pmx_DirClose(&dir), PMX_ERR_BAD_HANDLE);
  uint64_t space = 0;
  EXPECT_EQ(Pmx_DirFreeSpace(dir_.c_str(), &space), PMX_OK);
  EXPECT_GT(space, 0u);
  EXPECT_EQ(Pmx_DirFreeSpace(path("none").c_str(), &space), PMX_ERR_NOT_FOUND);
}

TEST_F(PmxFiles, FreeSpaceFigureSetForTestsUntilSwitchedOff) {
  // Taken first to show that the folder can be measured before the figure is replaced.
  uint64_t measured = 0;
  ASSERT_EQ(Pmx_DirFreeSpace(dir_.c_str(), &measured), PMX_OK);
  uint64_t space = 0;
  ASSERT_EQ(Pmx_DirSetFreeSpace(1, 4096), PMX_OK);
  EXPECT_EQ(Pmx_DirFreeSpace(dir_.c_str(), &space), PMX_OK);
  EXPECT_EQ(space, 4096u);
  ASSERT_EQ(Pmx_DirSetFreeSpace(1, 0), PMX_OK);
  EXPECT_EQ(Pmx_DirFreeSpace(dir_.c_str(), &space), PMX_OK);
  // Zero is a valid figure, a full disk, and does not mean off: the first argument alone does the
  // switching.
  EXPECT_EQ(space, 0u);
  // A missing folder still fails under the set figure.
  EXPECT_EQ(Pmx_DirFreeSpace(path("none").c_str(), &space), PMX_ERR_NOT_FOUND);
  // With the first argument 0 the figure is ignored, so the next query measures the disk again.
  ASSERT_EQ(Pmx_DirSetFreeSpace(0, 4096), PMX_OK);
  EXPECT_EQ(Pmx_DirFreeSpace(dir_.c_str(), &space), PMX_OK);
  EXPECT_NE(space, 4096u);
  EXPECT_GT(space, 0u);
}

}  // namespace
