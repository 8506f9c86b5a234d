// The reply kinds as the client and the logger receive them.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelobj/library.h"
#include "xml_dump.h"

namespace tvmsgtest {
namespace {

// Publishes errors, messages, progress, questions and lists, and compares the XML that arrives
// with exact strings. The recorder in the fixture collects replies until Take() hands them over
// and empties it, so a test publishes first and then takes. Errors and messages arrive twice, as a
// log entry and then as the client's reply, while progress, questions and lists arrive once. An
// answer has to be set with AnswerWith() before the question is published, because the publishing
// call itself returns it. The forms that take a message number fetch their text through a session
// first.
KelBinary Text(const char* s) {
  KelBinary bin(KelGetObject(0x40001, 0));
  // The count leaves out the NUL, so "Disk full" is stored as 9 bytes.
  bin.write(reinterpret_cast<signed char*>(const_cast<char*>(s)), 0, static_cast<int>(strlen(s)));
  bin.close();
  return bin;
}

// Builds a buffer of exactly the text's bytes, without a NUL, so readers must go by the length.
// The memory comes from Pmx_malloc because the publishing calls take the data over.
tVBBuffer Buffer(const char* s) {
  tVBBuffer b{static_cast<int32_t>(strlen(s)), static_cast<char*>(Pmx_malloc(strlen(s), nullptr))};
  memcpy(b.data, s, strlen(s));
  return b;
}

struct Expected {
  std::string action, xml;
};

// One row of the table. The publishing call is stored as a function and runs only in the loop, so
// that its replies can be told apart from those of other rows.
struct ReplyCase {
  const char* what;
  std::function<int()> publish;
  std::vector<Expected> replies;  // in the order the subscribers got them
};

// The log entry of an error that has no description. With a description, or for a message, a
// second element follows that holds the text: vaultine.Status for kStatus, service.serviceList for
// kService.
const char kLogNoText[] = "<status><logId>0</logId></status>";

// The comparison is by text, so the order of attributes and children counts too. EventEnd appears
// only when the last argument is true, and it follows the namespace or type attribute.
TEST_F(MsgTest, EveryReplyKindExactly) {
  // A wrapper that holds no object. Passing it must give the same reply as passing a null pointer:
  // no description element at all.
  KelBinary none;
  const ReplyCase cases[] = {
      {"error, description, end",
       [] {
         KelBinary d = Text("Disk full");
         return publishXErrorBinary(kStatus, 5, -601, &d, true);
       },
       {{kLog, "<status><logId>0</logId><vaultine.Status>Disk full</vaultine.Status></status>"},
        {kStatus,
         "<params xmlns:TVX=\"tulvane.dtd\" EventEnd=\"true\"><Connection>5</Connection>"
         "<TVX:XError TVX:ErrorCode=\"-601\"><TVX:ErrorDescription>Disk full"
         "</TVX:ErrorDescription></TVX:XError></params>"}}},
      {"error, toolbox code, no description",
       [] { return publishXErrorBinary(kStatus, 5, TVMSG_E_NO_RESOURCES, nullptr, false); },
       {{kLog, kLogNoText},
        {kStatus,
         "<params xmlns:TVX=\"tulvane.dtd\"><Connection>5</Connection>"
         "<TVX:XError TVX:ErrorCode=\"-347156479\"></TVX:XError></params>"}}},
      {"error, empty wrapper counts as absent",
       [&] { return publishXErrorBinary(kService, 2, -1, &none, false); },
       {{kLog, kLogNoText},
        {kService,
         "<params xmlns:TVX=\"tulvane.dtd\"><Connection>2</Connection>"
         "<TVX:XError TVX:ErrorCode=\"-1\"></TVX:XError></params>"}}},
      {"error, null buffer gives an empty description",
       [] { return publishXErrorBuffer(kService, 2, -1, nullptr, false); },
       {{kLog, "<status><logId>0</logId><service.serviceList></service.serviceList></status>"},
        {kService,
         "<params xmlns:TVX=\"tulvane.dtd\"><Connection>2</Connection>"
         "<TVX:XError TVX:ErrorCode=\"-1\"><TVX:ErrorDescription></TVX:ErrorDescription>"
         "</TVX:XError></params>"}}},
      {"message with a prefixed tag",
       [] { return publishMessageString(kStatus, 5, "hello", "VAULTINE:Message", false); },
       {{kLog, "<status><logId>0</logId><vaultine.Status>hello</vaultine.Status></status>"},
        {kStatus,
         "<params xmlns:VAULTINE=\"vaultine.dtd\"><Connection>5</Connection>"
         "<VAULTINE:Message>hello</VAULTINE:Message></params>"}}},
      {"message without prefix, end",
       [] {
         tVBBuffer b = Buffer("row");
         return publishMessageBuffer(kService, 3, &b, "Message", true);
       },
       {{kLog, "<status><logId>0</logId><service.serviceList>row</service.serviceList></status>"},
        {kService,
         "<params EventEnd=\"true\"><Connection>3</Connection><Message>row</Message></params>"}}},
      {"message whose first ':' is past the 51st character",
       [] {
         // The colon is the 52nd character here, too late to count as the end of a prefix. The tag
         // is used unchanged and no namespace is declared.
         std::string tag = std::string(51, 'A') + ":M";
         return publishMessageString(kService, 3, "x", tag.c_str(), false);
       },
       {{kLog, "<status><logId>0</logId><service.serviceList>x</service.serviceList></status>"},
        {kService, "<params><Connection>3</Connection><" + std::string(51, 'A') + ":M>x</" +
                       std::string(51, 'A') + ":M></params>"}}},
      {"message with a 50-character prefix",
       [] {
         // One character less puts the colon at the 51st place, and the prefix is recognised. The
         // namespace value is the prefix in lower case with ".dtd" added, while the tag keeps its
         // capitals.
         std::string tag = std::string(50, 'B') + ":M";
         return publishMessageString(kService, 3, "x", tag.c_str(), false);
       },
       {{kLog, "<status><logId>0</logId><service.serviceList>x</service.serviceList></status>"},
        {kService, "<params xmlns:" + std::string(50, 'B') + "=\"" + std::string(50, 'b') +
                       ".dtd\"><Connection>3</Connection><" + std::string(50, 'B') + ":M>x</" +
                       std::string(50, 'B') + ":M></params>"}}},
      {"progress with name and message",
       [] {
         // The name attribute is written only when a name is given. The next case passes null for
         // both name and text: the attribute disappears, but an empty ProgressMessage stays.
         KelBinary m = Text("half");
         return publishProgressBinary(kStatus, 5, &m, 0, 100, 50, "copy", false);
       },
       {{kStatus,
         "<params type=\"Progress\"><Connection>5</Connection>"
         "<Progress start=\"0\" end=\"100\" current=\"50\" name=\"copy\">"
         "<ProgressMessage>half</ProgressMessage></Progress></params>"}}},
      {"progress without name, end",
       [] { return publishProgressBuffer(kStatus, 5, nullptr, -1, 2, 1, nullptr, true); },
       {{kStatus,
         "<params type=\"Progress\" EventEnd=\"true\"><Connection>5</Connection>"
         "<Progress start=\"-1\" end=\"2\" current=\"1\"><ProgressMessage></ProgressMessage>"
         "</Progress></params>"}}},
      {"input question",
       [] {
         // Kind 2 gives an Input question, and the 1 after it becomes maxInput. With no choices
         // passed, no Item elements follow the text.
         KelBinary q = Text("Password?");
         KelDOMNodeList answers;
         return publishQuestion(kStatus, 5, 2, 1, &q, nullptr, &answers, false);
       },
       {{kStatus,
         "<params type=\"Question\"><Connection>5</Connection>"
         "<Question type=\"Input\" maxInput=\"1\"><QuestionMessage>Password?</QuestionMessage>"
         "</Question></params>"}}},
      {"yes/no question, end",
       [] {
         // A null question text leaves QuestionMessage out, unlike the empty element that progress
         // writes for a null text.
         bool yes = true;
         return publishYesNoQuestionBinary(kStatus, 5, nullptr, &yes, true);
       },
       {{kStatus,
         "<params type=\"Question\" EventEnd=\"true\"><Connection>5</Connection>"
         "<Question type=\"YesNo\" maxInput=\"1\"></Question></params>"}}},
  };
  for (const ReplyCase& c : cases) {
    // Drops leftovers, so that the count below covers this case alone.
    client.Take();
    EXPECT_EQ(c.publish(), 0) << c.what;
    std::vector<ReplyRecorder::Reply> got = client.Take();
    // This has to stop the test, because the loop below indexes the expected replies by the number
    // received.
    ASSERT_EQ(got.size(), c.replies.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].action, c.replies[i].action) << c.what;
      EXPECT_EQ(got[i].xml, c.replies[i].xml) << c.what;
    }
  }
}

TEST_F(MsgTest, ListQuestionMovesTheChoicesAndReturnsTheAnswer) {
  KelDOMElement holder(KelGetObject(0x40010, 0));
  holder.setNodeName(KelString("choices"));
  const char* names[] = {"a", "b", "c"};
  // The index gives each name its own Choice element: a at 0, b at 1, c at 2.
  for (int i = 0; i < 3; ++i) holder.set(KelString("Choice"), KelString(names[i]), i);
  KelDOMNodeList choices = holder.getChildNodes();
  KelBinary q = Text("Pick");
  KelDOMNodeList answers;
  // The answers must be in place before the call, which fills the list before it returns.
  client.AnswerWith({"b", "c"});
  ASSERT_EQ(publishQuestion(kStatus, 5, 1, 2, &q, &choices, &answers, false), 0);
  std::vector<ReplyRecorder::Reply> got = client.Take();
  ASSERT_EQ(got.size(), 1u);
  // The choices follow the question text in their old order, but as Item elements instead of
  // Choice.
  EXPECT_EQ(got[0].xml,
            "<params type=\"Question\"><Connection>5</Connection>"
            "<Question type=\"List\" maxInput=\"2\"><QuestionMessage>Pick</QuestionMessage>"
            "<Item>a</Item><Item>b</Item><Item>c</Item></Question></params>");
  ASSERT_EQ(answers.getLength(), 2);
  // Items count from 0, so item 1 is the second answer.
  EXPECT_EQ(DumpXml(KelDOMElement(answers.item(1))), "<Item>c</Item>");
}

TEST_F(MsgTest, BadQuestionKindPublishesNothing) {
  KelDOMNodeList answers;
  // Kind 3 is refused with an error code before anything reaches the client.
  EXPECT_EQ(publishQuestion(kStatus, 5, 3, 1, nullptr, nullptr, &answers, false),
            TVMSG_E_BAD_QUESTION);
  EXPECT_TRUE(client.Take().empty());
}

TEST_F(MsgTest, YesNoAnswers) {
  struct Case {
    std::vector<std::string> answer;
    bool yes;
  };
  // Only the first answer counts, and it must be the whole word "yes" in any case. So "Yes"
  // followed by "No" is a yes, while "Y", "Yes." and no answer are a no.
  const Case cases[] = {{{"yes"}, true}, {{"YES"}, true}, {{"Yes", "No"}, true},
                        {{"Y"}, false},  {{"No"}, false}, {{"Yes."}, false},
                        {{}, false}};
  for (const Case& c : cases) {
    client.AnswerWith(c.answer);
    // Starts from the opposite value, so a call that never sets the result fails the test.
    bool yes = !c.yes;
    KelBinary q = Text("Go on?");
    EXPECT_EQ(publishYesNoQuestionBinary(kStatus, 5, &q, &yes, false), 0);
    EXPECT_EQ(yes, c.yes) << (c.answer.empty() ? "no answer" : c.answer[0]);
  }
}

TEST_F(MsgTest, ListReplyUsesTheCallersElement) {
  KelDOMElement list(KelGetObject(0x40010, 0));
  list.setAttribute(KelString("kind"), KelString("services"));
  list.set(KelString("Row"), KelString("r1"));
  // The element already has a Connection of 12. The reply must carry the real connection, 4, in
  // its place and not as a second element, while the caller's own attribute and row are kept.
  list.set(KelString("Connection"), KelString("12"));
  ASSERT_EQ(publishMessageList(kService, 4, &list, true), 0);
  std::vector<ReplyRecorder::Reply> got = client.Take();
  ASSERT_EQ(got.size(), 1u);  // no log copy
  EXPECT_EQ(got[0].xml,
            "<params kind=\"services\" EventEnd=\"true\"><Row>r1</Row>"
            "<Connection>4</Connection></params>");
}

TEST_F(MsgTest, MessageNumberFormsFetchTheTextOrPublishNothing) {
  void* s = Open();
  ASSERT_EQ(publishMessageWithID(kStatus, 5, s, 1, "M", false), 0);
  ASSERT_EQ(publishProgressWithID(kStatus, 5, s, 1, 0, 1, 1, nullptr, false), 0);
  bool yes = true;
  ASSERT_EQ(publishYesNoQuestionWithID(kStatus, 5, s, 1, &yes, false), 0);
  // No answer was set, so the question yields false although the variable started as true.
  EXPECT_FALSE(yes);
  std::vector<ReplyRecorder::Reply> got = client.Take();
  // The message brings two replies, its log entry and its own, and progress and question one each.
  // The texts are therefore looked for from index 1 on.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[1].xml.find("<M>123456789</M>"), std::string::npos);
  EXPECT_NE(got[2].xml.find("<ProgressMessage>123456789</ProgressMessage>"), std::string::npos);
  EXPECT_NE(got[3].xml.find("<QuestionMessage>123456789</QuestionMessage>"), std::string::npos);

  void* stale = reinterpret_cast<void*>(77);
  KelDOMNodeList answers;
  // A failed lookup ends the call with the session error, even where the end flag is set, so the
  // client gets no closing reply from it.
  EXPECT_EQ(publishMessageWithID(kStatus, 5, stale, 1, "M", true), -7896);
  EXPECT_EQ(publishProgressWithID(kStatus, 5, stale, 1, 0, 1, 1, nullptr, true), -7896);
  EXPECT_EQ(publishQuestionWithID(kStatus, 5, 0, 1, stale, 1, nullptr, &answers, false), -7896);
  yes = true;
  EXPECT_EQ(publishYesNoQuestionWithID(kStatus, 5, stale, 1, &yes, false), -7896);
  // A failed lookup leaves the caller's variable alone, whereas an unanswered question sets it to
  // false.
  EXPECT_TRUE(yes);
  EXPECT_TRUE(client.Take().empty());
  closeSession(s);
}

// An error status always reaches the client: without its text it carries a
// generic one that names the code.
TEST_F(MsgTest, ErrorStatusWithIDIsPublishedEvenWithoutItsText) {
  void* s = Open();
  struct Case {
    void* session;
    unsigned int msgID;
    const char* description;
  };
  const Case cases[] = {
      {s, 1, "123456789"},
      {s, 2, "No error message available for code -626"},                     // empty text
      {s, 99, "No error message available for code -626"},                    // no text
      {reinterpret_cast<void*>(77), 1, "No error message available for code -626"},  // stale
  };
  for (const Case& c : cases) {
    // The call succeeds even when the lookup fails, so its result does not tell which text was
    // sent. The generic text names the status code -626, not the message number.
    EXPECT_EQ(publishXErrorWithID(kStatus, 5, -626, c.session, c.msgID, true), 0);
    std::vector<ReplyRecorder::Reply> got = client.Take();
    ASSERT_EQ(got.size(), 2u) << c.msgID;
    // Index 0 is the log entry, so the client's reply is at 1.
    EXPECT_EQ(got[1].xml, std::string("<params xmlns:TVX=\"tulvane.dtd\" EventEnd=\"true\">"
                                      "<Connection>5</Connection>"
                                      "<TVX:XError TVX:ErrorCode=\"-626\"><TVX:ErrorDescription>") +
                              c.description +
                              "</TVX:ErrorDescription></TVX:XError></params>")
        << c.msgID;
  }
  closeSession(s);
}

TEST_F(MsgTest, BufferFormsTakeOverTheData) {
  tVBBuffer b = Buffer("abc");
  ASSERT_EQ(publishProgressBuffer(kStatus, 5, &b, 0, 1, 0, "n", false), 0);
  // The null pointer shows that the data now belongs to the callee, and the caller must not free
  // it. The length keeps its old value 3, so only the pointer tells whether the buffer still holds
  // data.
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 3);
}

// Needs no fixture, because joining buffers involves neither the manager nor a client.
TEST(BufferCatTest, AppendsAndEmptiesTheSecond) {
  tVBBuffer a = {3, static_cast<char*>(Pmx_malloc(3, nullptr))};
  tVBBuffer b = {4, static_cast<char*>(Pmx_malloc(4, nullptr))};
  memcpy(a.data, "abc", 3);
  memcpy(b.data, "defg", 4);
  // The first buffer grows to 3 + 4 = 7 bytes. The second is left with a null pointer and length
  // 0, which is why only the first is freed at the end.
  ASSERT_EQ(tVBBufferCat(&a, &b), 0);
  EXPECT_EQ(std::string(a.data, a.length), "abcdefg");
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 0);
  // An empty second buffer appends nothing.
  ASSERT_EQ(tVBBufferCat(&a, &b), 0);
  EXPECT_EQ(std::string(a.data, a.length), "abcdefg");
  Pmx_free(a.data);
}

}  // namespace
}  // namespace tvmsgtest
