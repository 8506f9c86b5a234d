// The job log: each line goes out with its line end in one write, so the
// lengths around the line buffer's size are where a fault would show.
#include <string>

#include "engine_fixture.h"
#include "lang_handle.h"
#include "log_file.h"

namespace vaulttest {
namespace {

TEST_F(EngineTest, LogLinesOfEveryLengthAreAppendedWholeWithTheirLineEnd) {
  WriteFile(Log(), "earlier job\n");
  const size_t lengths[] = {0,
                            1,
                            vault::LogFile::kLineSize - 1,
                            vault::LogFile::kLineSize,
                            vault::LogFile::kLineSize + 1,
                            3 * vault::LogFile::kLineSize};
  vault::LangHandle language;
  vault::LogFile log(&language);
  ASSERT_EQ(log.openLog(Log().c_str()), 0);
  std::string expected = "earlier job\n";
  char fill = 'a';
  for (size_t length : lengths) {
    // One byte past the line is not part of it and must not be written.
    std::string text(length, fill);
    text += '#';
    EXPECT_EQ(log.writeToLog(text.data(), length), 0) << length;
    expected += std::string(length, fill) + "\n";
    ++fill;
  }
  EXPECT_EQ(log.writeToLog("raw text, own line end\n"), 0);
  expected += "raw text, own line end\n";
  log.closeLog();
  EXPECT_EQ(ReadFile(Log()), expected);

  // A closed log refuses the line and leaves the file as it was.
  EXPECT_EQ(log.writeToLog("late", 4), -1);
  EXPECT_EQ(ReadFile(Log()), expected);
}

}  // namespace
}  // namespace vaulttest
