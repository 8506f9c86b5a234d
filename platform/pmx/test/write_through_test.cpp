// Write-through files: callers skip nothing when a commit on them returns at
// once only if their descriptor really is synchronous. The handle is opaque,
// so the descriptor's open flags are read from /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pmx/pmx.h"

namespace {

namespace fs = std::filesystem;

// The open flags of this process's descriptor on `path`, or -1 when none is open.
long OpenFlagsOf(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
    }
  }
  return -1;
}

class PmxWriteThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pmxsyncXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PmxWriteThrough, OnlyWriteThroughFilesAreOpenedSynchronous) {
  struct Case {
    const char* what;
    unsigned flags;
    bool synchronous;
  } cases[] = {
      {"write-through log", PMX_FILE_CREATE | PMX_FILE_WRITE_THROUGH | PMX_FILE_WRITE, true},
      {"write-through update", PMX_FILE_READ | PMX_FILE_WRITE | PMX_FILE_WRITE_THROUGH, true},
      {"plain writer", PMX_FILE_CREATE | PMX_FILE_TRUNCATE | PMX_FILE_WRITE, false},
      {"reader", PMX_FILE_READ, false},
  };
  const fs::path path = dir_ / "file";
  std::ofstream(path) << "x";
  for (const auto& c : cases) {
    Pmx_FileHandle_t* file = nullptr;
    ASSERT_EQ(Pmx_FileOpen(path.c_str(), c.flags, 0, 0, &file), PMX_OK) << c.what;
    long flags = OpenFlagsOf(path);
    ASSERT_NE(flags, -1) << c.what;
    // O_SYNC includes the O_DSYNC bit: both must be there, so that a write
    // also carries what fsync would (the size of an appended file).
    if (c.synchronous) EXPECT_EQ(flags & O_SYNC, O_SYNC) << c.what;
    else EXPECT_EQ(flags & O_DSYNC, 0) << c.what;
    ASSERT_EQ(Pmx_FileClose(&file), PMX_OK) << c.what;
  }
}

TEST_F(PmxWriteThrough, CommitStillChecksTheHandle) {
  const fs::path path = dir_ / "log";
  Pmx_FileHandle_t* file = nullptr;
  ASSERT_EQ(Pmx_FileOpen(path.c_str(), PMX_FILE_CREATE | PMX_FILE_WRITE_THROUGH | PMX_FILE_WRITE,
                         0, 0, &file),
            PMX_OK);
  uint32_t n = 0;
  ASSERT_EQ(Pmx_FileWrite(file, 0, "line\n", 5, &n), PMX_OK);
  EXPECT_EQ(Pmx_FileCommit(file), PMX_OK);
  Pmx_FileHandle_t* stale = file;
  ASSERT_EQ(Pmx_FileClose(&file), PMX_OK);
  // The shortcut must not answer for a handle that is no longer open.
  EXPECT_EQ(Pmx_FileCommit(stale), PMX_ERR_BAD_HANDLE);
  EXPECT_EQ(fs::file_size(path), 5u);
}

}  // namespace
