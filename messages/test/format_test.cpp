// Formatting requests and the result forms of formatted texts.
#include <string.h>

#include <string>

#include "fixture.h"
#include "xml_dump.h"

namespace tvmsgtest {
namespace {

// Formats texts through the public calls and checks both ends: what the caller gets back and, in
// some tests, the request that the fake language manager recorded. A types string has one letter
// for each variadic argument, and the arguments go to the manager with a format that is either
// passed in or looked up by message number. Tests that use a session open it first and close it
// last. The String and UCS-2 calls use the length as capacity on entry and as result on return, so
// it is set again before each call.
TEST_F(MsgTest, ArgumentsTravelInOrderWithTheirTypeLetters) {
  void* s = Open();
  std::u16string name = u"abc";
  KelBinary out;
  ASSERT_EQ(formatMessageBinary(s, &out, true, "sdlfU", "%s[1] %d[2] %l[3] %f[4] %U[5]", "one",
                                7, 1234567890123L, 2.5, U16(name)),
            0);
  EXPECT_EQ(BinaryBytes(out), "one 7 1234567890123 2.500000 abc");
  // The flag's text form is the object library's; the rest is exact.
  std::string request = lm.LastRequest("formatMessages");
  const std::string head = "<GLSMGR:LMSessionH>" +
                           std::to_string(reinterpret_cast<long>(s)) +
                           "</GLSMGR:LMSessionH><GLSMGR:AddXMLTags>";
  EXPECT_EQ(request.substr(0, head.size()), head);
  size_t flagEnd = request.find("</GLSMGR:AddXMLTags>");
  ASSERT_NE(flagEnd, std::string::npos);
  // The U argument travels as 16-bit units, low byte first, with its NUL included: "abc" becomes 8
  // bytes.
  EXPECT_EQ(request.substr(flagEnd),
            "</GLSMGR:AddXMLTags><GLSMGR:Format>%s[1] %d[2] %l[3] %f[4] %U[5]</GLSMGR:Format>"
            "<GLSMGR:Argument type=\"s\">one</GLSMGR:Argument>"
            "<GLSMGR:Argument type=\"d\">7</GLSMGR:Argument>"
            "<GLSMGR:Argument type=\"l\">1234567890123</GLSMGR:Argument>"
            "<GLSMGR:Argument type=\"f\">2.500000</GLSMGR:Argument>"
            "<GLSMGR:Argument type=\"U\">a\\x00b\\x00c\\x00\\x00\\x00</GLSMGR:Argument>");
  closeSession(s);
}

TEST_F(MsgTest, MessageAndErrorArgumentsAreLookedUpByTheManager) {
  void* s = Open();
  char text[64];
  int length = sizeof text;
  // Letter m takes a message number and e an error code. Number 1 is found among the session's own
  // messages, while -601 leads to message 219 of "common".
  ASSERT_EQ(formatMessageString(s, &length, text, false, "me", "%m[1] / %e[2]", 1, -601), 0);
  EXPECT_STREQ(text, "123456789 / No such entry");
  // A null types string sends no argument.
  length = sizeof text;
  ASSERT_EQ(formatMessageString(s, &length, text, false, nullptr, "plain"), 0);
  EXPECT_STREQ(text, "plain");
  EXPECT_EQ(lm.LastRequest("formatMessages").find("GLSMGR:Argument"), std::string::npos);
  closeSession(s);
}

TEST_F(MsgTest, UnknownTypeLettersPublishNothing) {
  void* s = Open();
  // Two of these strings begin with valid letters, so a bad letter must stop the request even
  // after good arguments.
  for (const char* types : {"dx", "c", "dd?"}) {
    int before = lm.Requests("formatMessages");
    char text[32];
    int length = sizeof text;
    EXPECT_EQ(formatMessageString(s, &length, text, false, types, "%d[1]", 1, 2), TVMSG_E_BAD_TYPE)
        << types;
    EXPECT_EQ(lm.Requests("formatMessages"), before) << types;
  }
  closeSession(s);
}

TEST_F(MsgTest, FormattedStringSizes) {
  void* s = Open();
  // "Copy a of 5": 11 bytes; with two NUL bytes 13.
  struct Case {
    int capacity;
    int rc;
  };
  for (const Case& c : {Case{13, 0}, Case{12, TVMSG_E_BUFFER_TOO_SMALL}}) {
    char text[16];
    memset(text, '#', sizeof text);
    int length = c.capacity;
    EXPECT_EQ(formatMessageStringWithID(s, &length, text, false, "sd", 3, "a", 5), c.rc);
    // The count leaves out the two NUL bytes and is reported on failure too, so a retry needs 11 +
    // 2 = 13 bytes.
    EXPECT_EQ(length, 11);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(text, 13), std::string("Copy a of 5\0\0", 13));
    } else {
      // A refused text clears the first two bytes only; the third keeps its filler.
      EXPECT_EQ(std::string(text, 3), std::string("\0\0#", 3));
    }
  }
  // An empty message formats to an empty text with its two NUL bytes.
  char text[4] = "##";
  // Two bytes hold just the NULs. For this same message getMessageString leaves buffer and length
  // untouched, but the formatting form writes both.
  int length = 2;
  EXPECT_EQ(formatMessageStringWithID(s, &length, text, false, nullptr, 2), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(std::string(text, 2), std::string("\0\0", 2));
  closeSession(s);
}

TEST_F(MsgTest, UCS2FormatSizesAndTheSessionlessHandle) {
  // "Server abc" is 10 units: 20 bytes, 22 with the 16-bit NUL.
  std::u16string name = u"abc";
  // The handle -1 formats without any open session.
  void* none = reinterpret_cast<void*>(-1);
  unsigned short out[16];
  int length = 22;
  ASSERT_EQ(formatUCS2Message(none, &length, out, false, "U", "Server %U[1]", U16(name)), 0);
  EXPECT_EQ(length, 20);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out), 11),
            std::u16string(u"Server abc\0", 11));
  // Lengths count bytes, not units, so 21 is one byte short.
  length = 21;
  EXPECT_EQ(formatUCS2Message(none, &length, out, false, "U", "Server %U[1]", U16(name)),
            TVMSG_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 20);
  EXPECT_EQ(out[0], 0);
}

TEST_F(MsgTest, FormatBufferAndBinaryWithID) {
  void* s = Open(7);  // ISO-8859-1 session
  tVBBuffer out{0, nullptr};
  // Message 3 exists only in English, so the German session gets that text. The two-byte UTF-8
  // argument comes back as the single byte E4 of the session's code page.
  ASSERT_EQ(formatMessageBufferWithID(s, &out, false, "sd", 3, "\xC3\xA4", 2), 0);
  EXPECT_EQ(std::string(out.data, out.length), "Copy \xE4 of 2");
  Pmx_free(out.data);
  // Errors of the message lookup come back before any formatting.
  int before = lm.Requests("formatMessages");
  EXPECT_EQ(formatMessageBufferWithID(reinterpret_cast<void*>(3), &out, false, nullptr, 3),
            -7896);
  EXPECT_EQ(lm.Requests("formatMessages"), before);
  // The manager refuses a placeholder beyond the arguments.
  KelBinary bin;
  // Message 3 contains %d[2], but the types string supplies one argument.
  EXPECT_EQ(formatMessageBinaryWithID(s, &bin, false, "s", 3, "only one"), -7892);
  closeSession(s);
}

}  // namespace
}  // namespace tvmsgtest
