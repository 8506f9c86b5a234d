// Every kind of function of the library with allocations failing, one at a
// time: each answers a code (TVMSG_E_NO_RESOURCES when it ran out of memory)
// and lets no exception out, and the run without a failure succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "failing_alloc.h"
#include "fixture.h"
#include "kel/kel.h"

namespace tvmsgtest {
namespace {

// An empty subclass gives this test a suite name of its own while keeping the fixture's set-up.
class MsgAlloc : public MsgTest {};

// Runs a table of calls through ForEachAllocationFailure, which repeats each one under failing
// allocations. The calls share the locals below by reference, so what one run leaves behind has to
// be cleared before the next.
TEST_F(MsgAlloc, EveryFunctionAnswersACode) {
  void* session = Open();
  char text[256];
  unsigned int textLength = 0;
  int length = 0;
  unsigned short wide[256];
  KelBinary binary;
  tVBBuffer buffer{0, nullptr};
  std::u16string server = u"srv";
  // A bare params element without children, which serves as the answer examined by
  // msgAPIGetLangMgrError.
  KelDOMElement answer(KelGetObject(0x40010, 0));
  answer.setNodeName(KelString("params"));
  void* opened = nullptr;
  bool yes = false;

  struct Row {
    const char* name;
    std::function<int()> call;
  };
  const Row rows[] = {
      {"openSession", [&] { return openSession(1, "vaultkit", &opened); }},
      {"getSysCharSet", [&] { return getSysCharSet(text); }},
      {"getMessageString",
       [&] { textLength = sizeof text; return getMessageString(session, 1, &textLength, text); }},
      {"getMessageBinary", [&] { return getMessageBinary(session, 1, &binary); }},
      {"getMessageBuffer", [&] { return getMessageBuffer(session, 1, &buffer); }},
      {"getUCS2MessageString",
       [&] { textLength = sizeof wide; return getUCS2MessageString(session, 4, &textLength, wide); }},
      {"getErrMessageString",
       [&] { length = sizeof text; return getErrMessageString(session, -601, &length, text); }},
      {"formatMessageString",
       [&] {
         // The capacity is set inside the call because the function overwrites it with the
         // result's length. Set once outside, a repeated run would start with too small a buffer.
         length = sizeof text;
         return formatMessageString(session, &length, text, false, "sd", "Copy %s[1] of %d[2]",
                                    "a", 2);
       }},
      {"formatMessageBufferWithID",
       [&] { return formatMessageBufferWithID(session, &buffer, true, "U", 5, U16(server)); }},
      {"formatUCS2Message",
       [&] {
         // Capacities are in bytes for UCS-2 too: 256 units make 512.
         length = sizeof wide;
         return formatUCS2Message(session, &length, wide, false, "d", "%d[1]", 7);
       }},
      {"utf8ToLocalString",
       [&] { length = sizeof text; return utf8ToLocalString(session, 0, 0, "abc", &length, text); }},
      {"utf8ToUnicodeBinary", [&] { return utf8ToUnicodeBinary("abc", &binary); }},
      {"unicodeToUtf8Buffer", [&] { return unicodeToUtf8Buffer(U16(server), &buffer); }},
      {"msgAPIGetLangMgrError", [&] { return msgAPIGetLangMgrError(answer); }},
      {"publishMessageString",
       [&] { return publishMessageString(kStatus, 1, "text", "TEST:Message", false); }},
      {"publishXErrorWithID", [&] { return publishXErrorWithID(kStatus, 1, -601, session, 1, true); }},
      {"publishProgressWithID",
       [&] { return publishProgressWithID(kStatus, 1, session, 1, 0, 10, 5, "TEST:Step", false); }},
      {"publishYesNoQuestionWithID",
       [&] { return publishYesNoQuestionWithID(kStatus, 1, session, 1, &yes, false); }},
  };
  for (const Row& r : rows) {
    // Starts at a value other than success, so a row whose call did not run cannot pass.
    int rc = -1;
    tvtest::ForEachAllocationFailure(
        [&] { rc = r.call(); },
        [&] {
          // A run may have opened a session or filled the buffer before it ended, so both are
          // given back between runs. Resetting the variables keeps the next clean-up from closing
          // or freeing the same thing twice.
          if (opened != nullptr) closeSession(opened);
          opened = nullptr;
          Pmx_free(buffer.data);
          buffer = tVBBuffer{0, nullptr};
          binary = KelBinary();
        });
    // rc holds the code of the last run, the one in which no allocation failed; codes from the
    // failing runs are overwritten.
    EXPECT_EQ(rc, TVMSG_OK) << r.name << ": the run without a failure";
  }
  // The session shared by the rows must still be usable after all the failures.
  EXPECT_EQ(closeSession(session), TVMSG_OK);
}

}  // namespace
}  // namespace tvmsgtest
