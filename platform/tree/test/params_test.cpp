/*
 * Checks the settings store, where values come from a file or from code and GetParam copies them
 * into the caller's buffer. The store is shared by the whole process, so the fixture resets it
 * before and after each test. The last test follows one setting into Pmx_DirFreeSpace, which
 * answers the configured figure in place of the measured one.
 */
#include "tree/codes.h"
#include "tree/params.h"
#include "tree/paramstore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "pmx/pmx.h"

namespace {

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TreeParamReset();
    // The process id keeps test processes that run side by side from overwriting each other's
    // file.
    path_ = ::testing::TempDir() + "params_test_" + std::to_string(::getpid()) + ".conf";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    TreeParamReset();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // test loads it. Opening truncates, so a second write replaces the first.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  static std::string get(const char* name) {
    char buffer[256];
    int rc = GetParam(name, buffer, sizeof buffer);
    // A failure becomes text such as "<-1>", so one comparison covers both the code and the value.
    return rc == 0 ? std::string(buffer) : "<" + std::to_string(rc) + ">";
  }
  std::string path_;
};

TEST_F(ParamsTest, FileValuesWithCommentsBlanksAndEmptyValue) {
  // Only the first equals sign splits a line, so the last one yields "a=b", with the blanks and
  // the carriage return trimmed.
  write("# server settings\n\n  q7r.server.libdir = /a:/b  \nq7r.server.vardir=/var/x\nempty=\n"
        "with.equals = a=b\r\n");
  ASSERT_EQ(0, TreeParamLoadFile(path_.c_str(), nullptr));
  EXPECT_EQ("/a:/b", get("q7r.server.libdir"));
  EXPECT_EQ("/var/x", get("q7r.server.vardir"));
  EXPECT_EQ("", get("empty"));
  EXPECT_EQ("a=b", get("with.equals"));
  EXPECT_EQ("<-1>", get("unknown"));
  EXPECT_EQ("<-1>", get(nullptr));
}

TEST_F(ParamsTest, CodeValuesWinOverTheFileInEitherOrder) {
  ASSERT_EQ(0, TreeParamSet("k", "code"));
  write("k=file\nother=file\n");
  ASSERT_EQ(0, TreeParamLoadFile(path_.c_str(), nullptr));
  EXPECT_EQ("code", get("k"));
  EXPECT_EQ("file", get("other"));
  // Null takes back only the value set by code. The file's value was kept beneath it, even though
  // it was loaded later.
  ASSERT_EQ(0, TreeParamSet("k", nullptr));  // the file's value shows again
  EXPECT_EQ("file", get("k"));
  for (const char* bad : {"", "a=b", "a\nb"}) EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeParamSet(bad, "v"));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeParamSet(nullptr, "v"));
}

TEST_F(ParamsTest, BadFileChangesNothingAndNamesTheLine) {
  write("k=first\n");
  ASSERT_EQ(0, TreeParamLoadFile(path_.c_str(), nullptr));
  // The first line is valid and the second is not. That k still reads "first" afterwards shows
  // that a file takes effect as a whole or not at all.
  write("k=second\nno equals sign\n");
  int line = 0;
  EXPECT_EQ(DS_ERR_INVALID, TreeParamLoadFile(path_.c_str(), &line));
  EXPECT_EQ(2, line);
  write("=value\n");
  EXPECT_EQ(DS_ERR_INVALID, TreeParamLoadFile(path_.c_str(), &line));
  EXPECT_EQ(1, line);
  EXPECT_EQ("first", get("k"));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, TreeParamLoadFile((path_ + ".missing").c_str(), nullptr));
  EXPECT_EQ("first", get("k"));
}

TEST_F(ParamsTest, BufferSizesAroundTheValue) {
  ASSERT_EQ(0, TreeParamSet("k", "abcd"));
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // "abcd" needs 5 bytes. With 4 the buffer becomes an empty string and not a truncated value.
  EXPECT_EQ(-2, GetParam("k", buffer, 4));  // no room for the NUL
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(0, GetParam("k", buffer, 5));
  EXPECT_STREQ("abcd", buffer);
  EXPECT_EQ(-2, GetParam("k", buffer, 0));
  EXPECT_EQ(-2, GetParam("k", nullptr, 8));
}

}  // namespace

namespace {

// The free space setting, from code or from the settings file, is the
// figure libpmx answers; anything but a whole number of bytes leaves the
// measured figure.
TEST_F(ParamsTest, FreeSpaceSettingIsTheFigureToolsSee) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* value;
    bool set;
    uint64_t bytes;
  } cases[] = {
      {"0", true, 0},
      {"1048576", true, 1048576},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-5", false, 0},
      {"12k", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // UINT64_MAX is the largest figure accepted; one more no longer fits 64 bits and counts as no
    // setting.
    ASSERT_EQ(DS_OK, TreeParamSet("q7r.test.freespace", c.value));
    uint64_t bytes = 0;
    ASSERT_EQ(Pmx_DirFreeSpace(dir.c_str(), &bytes), PMX_OK);
    if (c.set)
      EXPECT_EQ(bytes, c.bytes);
    else
      EXPECT_GT(bytes, 0u);  // measured again
  }
  write("q7r.test.freespace = 4096\n");
  ASSERT_EQ(0, TreeParamLoadFile(path_.c_str(), nullptr));
  // The loop's last case left an empty value set by code, which would hide the 4096 from the file.
  ASSERT_EQ(DS_OK, TreeParamSet("q7r.test.freespace", nullptr));
  uint64_t bytes = 0;
  ASSERT_EQ(Pmx_DirFreeSpace(dir.c_str(), &bytes), PMX_OK);
  EXPECT_EQ(bytes, 4096u);
  TreeParamReset();
  ASSERT_EQ(Pmx_DirFreeSpace(dir.c_str(), &bytes), PMX_OK);
  // Relies on the temporary directory's volume not having exactly 4096 bytes free.
  EXPECT_NE(bytes, 4096u);
}

}  // namespace
