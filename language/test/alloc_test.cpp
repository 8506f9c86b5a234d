// The module's entry points with allocations failing, one at a time: the
// start answers null and is undone, every function of the interface answers
// a code, and no exception leaves the module.
#include <gtest/gtest.h>

#include <functional>

#include "failing_alloc.h"
#include "test_util.h"

namespace glossartest {
namespace {

// Runs the module's start and its interface functions again and again with one allocation failing
// at a time. The first test checks that a run without a failure starts the module; the second sets
// up one open session and drives a table of calls through the same helper, with an undo step that
// puts back what a call changed. What is compared at the end is the result of the run in which
// nothing failed.
TEST(GlossarAlloc, AFailedAllocationIsAFailedStart) {
  void* bridge = nullptr;
  uint64_t failures = tvtest::ForEachAllocationFailure([&] { bridge = GlossarInit(); },
                                                       [] { GlossarDestroy(); });
  EXPECT_GT(failures, 0u);
  EXPECT_NE(bridge, nullptr) << "the run without a failure starts";
}

class GlossarAllocModule : public ModuleTest {};

TEST_F(GlossarAllocModule, EveryFunctionAnswersACode) {
  ScratchDir dir;
  dir.Catalogue("tool_en.xlf", "en", "2.0", {{1, "One"}, {2, "Two %s[1]"}});
  dir.Catalogue("tool_de_DE.xlf", "de", "2.0", {{1, "Eins"}}, "DE");
  ASSERT_EQ(TVBLMRegisterResourcePath(dir.path().c_str()), GLS_OK);
  ASSERT_EQ(TVBLMRegisterBuiltInMsgTable("tool", &kToolTable), GLS_OK);
  // Opened before the rows run, so the message and formatting calls have a valid handle
  // throughout.
  TVBLMSession session = 0;
  ASSERT_EQ(TVBLMOpenSession(1, "tool", &session), GLS_OK);

  TVBLMSession opened = 0;
  LanguageID german = Lang("de", "DE");
  LanguageID* languages = nullptr;
  char text[256];
  uint16_t wide[256];
  uint64_t size = 0;
  const char* pointer = nullptr;
  const void* args[] = {"x"};
  struct Row {
    const char* name;
    std::function<int()> call;
    int success;
  };
  const Row rows[] = {
      {"RegisterResourcePath", [&] { return TVBLMRegisterResourcePath(dir.path().c_str()); },
       GLS_OK},
      {"OpenSessionWithLangID",
       [&] { return TVBLMOpenSessionWithLangID(&german, "UTF-8", "tool", &opened); }, GLS_OK},
      {"ListAvailableLanguages", [&] { return TVBLMListAvailableLanguages("tool", &languages); },
       GLS_OK},
      {"IsLanguageAvailable", [&] { return TVBLMIsLanguageAvailable("tool", &german); }, 1},
      {"RequestUTF8Message",
       [&] { size = sizeof text; return TVBLMRequestUTF8Message(session, 1, &size, text); },
       GLS_OK},
      {"RequestUTF8MessagePtr", [&] { return TVBLMRequestUTF8MessagePtr(session, 1, &pointer); },
       GLS_OK},
      {"vpFormatMessages",
       [&] {
         // The size is both input and output, so it is set again before the call; a previous run
         // may have left its own result there.
         size = sizeof text;
         return vpFormatMessages(session, 0, &size, text, "Two %s[1]", 1, "s", args);
       },
       GLS_OK},
      {"vpFormatMessagesToUCS2",
       [&] {
         // Counted in bytes: sizeof wide is 512 for 256 units.
         size = sizeof wide;
         return vpFormatMessagesToUCS2(session, 0, &size, wide, "Two %s[1]", 1, "s", args);
       },
       GLS_OK},
      {"ConvertUtf8ToLocal",
       [&] { size = sizeof text; return TVBLMConvertUtf8ToLocal(session, 0, 0, "abc", &size, text); },
       GLS_OK},
      {"DeregisterBuiltInMsgTable", [&] { return TVBLMDeregisterBuiltInMsgTable("tool"); }, GLS_OK},
  };
  for (const Row& r : rows) {
    int rc = -1;
    tvtest::ForEachAllocationFailure([&] { rc = r.call(); },
                                     [&] {
                                       // A run may fail before anything is opened or listed.
                                       // Zeroing both variables after use stops a later undo from
                                       // closing or freeing the same thing twice.
                                       if (opened != 0) TVBLMCloseSession(opened);
                                       opened = 0;
                                       TVBLMFree(languages);
                                       languages = nullptr;
                                       // Puts the table back for the next run, since the last row
                                       // removes it.
                                       TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
                                     });
    EXPECT_EQ(rc, r.success) << r.name << ": the run without a failure";
  }
  EXPECT_EQ(TVBLMCloseSession(session), GLS_OK);
}

}  // namespace
}  // namespace glossartest
