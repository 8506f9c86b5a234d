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

// A name in a line is a client's text: its markup is written escaped, so a
// log never holds an element the client wrote; the status callback gets the
// line as it is.
TEST_F(EngineTest, MarkupInLogLinesIsWrittenEscaped) {
  const std::string name = "<backup version=\"1\"><file name=\"/x\">&</file></backup>";
  EXPECT_NE(Backup(0, (root_ / "sets" / name).string()), 0);
  const std::string log = ReadFile(Log());
  EXPECT_EQ(log.find('<'), std::string::npos) << log;
  EXPECT_EQ(log.find('>'), std::string::npos) << log;
  EXPECT_NE(log.find("Backup file name: " + (root_ / "sets").string() +
                     "/&lt;backup version=\"1\"&gt;&lt;file name=\"/x\"&gt;&amp;&lt;/file&gt;"),
            std::string::npos)
      << log;
  EXPECT_TRUE(reports_.has("Backup file name: " + (root_ / "sets" / name).string()));
}

}  // namespace
}  // namespace vaulttest
