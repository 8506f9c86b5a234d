// Message and error-message lookup in the String, Binary and Buffer forms.
#include <string.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "xml_dump.h"

namespace tvmsgtest {
namespace {

// The String form for the 9-byte message 1: room for the text and two NULs,
// or the needed count and an emptied buffer.
TEST_F(MsgTest, MessageStringSizes) {
  void* s = Open();
  struct Case {
    unsigned int capacity;
    int rc;
    unsigned int length;
    std::string buffer;  // first bytes of the buffer afterwards
  };
  const Case cases[] = {
      {11, 0, 9, std::string("123456789\0\0", 11)},
      {10, TVMSG_E_BUFFER_TOO_SMALL, 9, std::string("\0\0###", 5)},
      {1, TVMSG_E_BUFFER_TOO_SMALL, 9, std::string("\0####", 5)},
      {0, TVMSG_E_BUFFER_TOO_SMALL, 9, std::string("#####", 5)},
  };
  for (const Case& c : cases) {
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    unsigned int length = c.capacity;
    EXPECT_EQ(getMessageString(s, 1, &length, buffer), c.rc) << c.capacity;
    EXPECT_EQ(length, c.length) << c.capacity;
    EXPECT_EQ(std::string(buffer, c.buffer.size()), c.buffer) << c.capacity;
  }
  closeSession(s);
}

TEST_F(MsgTest, CallersRetryWithTheReportedSize) {
  void* s = Open();
  std::vector<char> buffer(4);
  unsigned int length = static_cast<unsigned int>(buffer.size());
  int rc = TVMSG_E_BUFFER_TOO_SMALL;
  int tries = 0;
  // Bounded, so that a wrong size report fails the test instead of hanging it.
  for (; tries < 3; ++tries) {
    rc = getMessageString(s, 1, &length, buffer.data());
    if (rc != TVMSG_E_BUFFER_TOO_SMALL) break;
    buffer.resize(length + 2);
    length = static_cast<unsigned int>(buffer.size());
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(tries, 1);
  EXPECT_STREQ(buffer.data(), "123456789");
  closeSession(s);
}

TEST_F(MsgTest, EmptyMessageLeavesStringAndErrorBufferAlone) {
  void* s = Open();
  char buffer[8] = "keep";
  unsigned int length = sizeof buffer;
  EXPECT_EQ(getMessageString(s, 2, &length, buffer), 0);
  EXPECT_EQ(length, sizeof buffer);
  EXPECT_STREQ(buffer, "keep");
  // The Buffer form reports the empty text with length 0.
  tVBBuffer out{-1, nullptr};
  EXPECT_EQ(getMessageBuffer(s, 2, &out), 0);
  EXPECT_EQ(out.length, 0);
  Pmx_free(out.data);
  closeSession(s);
}

TEST_F(MsgTest, MessageBinaryAndBufferInTheSessionCodePage) {
  void* latin = Open(7);  // de, ISO-8859-1; message 4 exists only in en
  tVBBuffer out{0, nullptr};
  ASSERT_EQ(getMessageBuffer(latin, 4, &out), 0);
  EXPECT_EQ(std::string(out.data, out.length), "Gr\xF6\xDF" "e");
  Pmx_free(out.data);

  KelBinary bin;
  ASSERT_EQ(getMessageBinary(latin, 4, &bin), 0);
  EXPECT_EQ(BinaryBytes(bin), "Gr\xF6\xDF" "e");
  EXPECT_EQ(lm.LastRequest("requestMessage").find("OutputUTF8"), std::string::npos);

  unsigned int length = 16;
  char utf8[16];
  ASSERT_EQ(getUtf8MessageString(latin, 4, &length, utf8), 0);
  EXPECT_EQ(length, 7u);
  EXPECT_STREQ(utf8, "Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_NE(lm.LastRequest("requestMessage").find("<GLSMGR:OutputUTF8></GLSMGR:OutputUTF8>"),
            std::string::npos);
  closeSession(latin);
}

TEST_F(MsgTest, UCS2MessageUsesThreeTimesTheCapacityForTheLookup) {
  void* s = Open();
  unsigned short buffer[16];
  // "Größe": 5 units, 10 bytes, 12 with the 16-bit NUL.
  unsigned int length = 12;
  ASSERT_EQ(getUCS2MessageString(s, 4, &length, buffer), 0);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer), 6),
            std::u16string(u"Gr\u00F6\u00DFe\0", 6));
  // Capacity 2 gives the UTF-8 lookup 6 bytes: the 7-byte text does not fit,
  // and the caller's length stays as it was.
  length = 2;
  EXPECT_EQ(getUCS2MessageString(s, 4, &length, buffer), TVMSG_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 2u);
  // Capacity 3 gives it 9 bytes; the conversion then needs 12.
  length = 3;
  EXPECT_EQ(getUCS2MessageString(s, 4, &length, buffer), TVMSG_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 10u);
  closeSession(s);
}

TEST_F(MsgTest, ErrorMessagesFallBackToAGenericTextNamingTheCode) {
  void* common = nullptr;
  ASSERT_EQ(openSession(1, "common", &common), 0);
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {-601, "No such entry"},
      {-1, "Unknown error"},
      {-602, "No error message available for code -602"},    // mapped, no text
      {-6001, "No error message available for code -6001"},  // not mapped
  };
  for (const Case& c : cases) {
    tVBBuffer out{0, nullptr};
    ASSERT_EQ(getErrMessageBuffer(common, c.code, &out), 0) << c.code;
    EXPECT_EQ(std::string(out.data, out.length), c.text);
    Pmx_free(out.data);
    char text[64];
    int length = sizeof text;
    ASSERT_EQ(getErrMessageString(common, c.code, &length, text), 0);
    EXPECT_STREQ(text, c.text);
  }
  // Other failures are not papered over.
  tVBBuffer out{0, nullptr};
  EXPECT_EQ(getErrMessageBuffer(reinterpret_cast<void*>(99), -601, &out), -7896);
  EXPECT_EQ(out.data, nullptr);
  closeSession(common);
}

}  // namespace
}  // namespace tvmsgtest
