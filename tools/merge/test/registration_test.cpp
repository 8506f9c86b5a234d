// The registration document: the whole text against its golden file, and
// the values clients rely on (the DTDs byte for byte), read from the DOM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registration.h"
#include "registration_doc.h"
#include "xml_dump.h"

namespace {

using regdoc::Attr;
using regdoc::Child;
using regdoc::Children;

// Checks the registration document that BuildRegistration produces, in two ways. The first test
// turns the DOM into text, splits it into one event per line and compares the whole with the
// golden file. The second reads single values through Child, Attr and Children and compares each
// tool event with a table row at the same position, so the order of the events is part of what is
// checked. Each test calls BuildRegistration itself and neither needs the other to have run.
TEST(GraftkitRegistration, MatchesTheGoldenDocument) {
  std::string xml = tvmsgtest::DumpXml(graftkit::BuildRegistration().getDOMElement());
  // One event per line lets a mismatch show which event differs. The same text also goes to
  // Golden, which needs it when the golden file is to be rewritten.
  std::string lines = regdoc::OneEventPerLine(xml);
  // GRAFTKIT_WRITE_GOLDEN=1 rewrites the golden file after a deliberate change.
  EXPECT_EQ(lines, regdoc::Golden(GRAFTKIT_GOLDEN_DIR "/registration.golden", lines,
                                  "GRAFTKIT_WRITE_GOLDEN"));
}

TEST(GraftkitRegistration, MethodsOptionsDtdsAndReplies) {
  KelDOMElement doc = graftkit::BuildRegistration().getDOMElement();
  EXPECT_EQ(Child(doc, "TVR:tvToolName"), "graftor");
  EXPECT_EQ(Child(doc, "TVR:tvToolVersion"), "1.1");
  EXPECT_EQ(Child(doc, "TVR:tvToolDescription"), "713");
  // One row per expected event, in document order. In options, "uO730" stands for flag u, a type
  // whose first letter is O, and description 730; a blank separates the options. The dtd text is
  // compared exactly, so its irregular blanks count: the MergeTree row has one between most
  // declarations but none before the last.
  struct Row {
    const char* method;
    const char* command;
    const char* format;
    const char* synopsis;
    const char* options;  // flag, kind letter and description per option
    const char* dtd;
  } rows[] = {
      {"PrepareForRenameTree", "pr", "760", "715", "uO730 pO731 nM716",
       "<!ELEMENT params (GRAFTOR:user, GRAFTOR:userPassword, GRAFTOR:newTreeName)><!ELEMENT "
       "GRAFTOR:user (#PCDATA)><!ELEMENT GRAFTOR:userPassword (#PCDATA)><!ELEMENT "
       "GRAFTOR:newTreeName (#PCDATA)>"},
      {"RenameTree", "r", "714", "717", "uO730 pO731 nM716 xN759",
       "<!ELEMENT params (GRAFTOR:user, GRAFTOR:userPassword, GRAFTOR:newTreeName, "
       "GRAFTOR:Xclude)><!ELEMENT GRAFTOR:user (#PCDATA)><!ELEMENT GRAFTOR:userPassword "
       "(#PCDATA)><!ELEMENT GRAFTOR:newTreeName (#PCDATA)><!ELEMENT GRAFTOR:Xclude (#PCDATA)>"},
      {"PrepareForMergeTree", "pm", "761", "719", "uO720 pO721 TM722 UM723 PM724",
       "<!ELEMENT params (GRAFTOR:sourceTreeUser, GRAFTOR:sourceTreeUserPassword, "
       "GRAFTOR:targetTreeName, GRAFTOR:targetTreeUser, GRAFTOR:targetTreeUserPassword )> "
       "<!ELEMENT GRAFTOR:sourceTreeUser (#PCDATA)> <!ELEMENT GRAFTOR:sourceTreeUserPassword "
       "(#PCDATA)> <!ELEMENT GRAFTOR:targetTreeName (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUser "
       "(#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUserPassword (#PCDATA)>"},
      {"MergeTree", "m", "718", "725", "uO720 pO721 TM722 UM723 PM724 xN759",
       "<!ELEMENT params (GRAFTOR:sourceTreeUser, GRAFTOR:sourceTreeUserPassword, "
       "GRAFTOR:targetTreeName, GRAFTOR:targetTreeUser, GRAFTOR:targetTreeUserPassword, "
       "GRAFTOR:Xclude)> <!ELEMENT GRAFTOR:sourceTreeUser (#PCDATA)> <!ELEMENT "
       "GRAFTOR:sourceTreeUserPassword (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeName (#PCDATA)> "
       "<!ELEMENT GRAFTOR:targetTreeUser (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUserPassword "
       "(#PCDATA)><!ELEMENT GRAFTOR:Xclude (#PCDATA)>"},
      {"PrepareForGraftTree", "pg", "762", "727", "uO720 pO721 TM722 UM723 PM724 CM728",
       "<!ELEMENT params (GRAFTOR:sourceTreeUser, GRAFTOR:sourceTreeUserPassword, "
       "GRAFTOR:targetTreeName, GRAFTOR:targetTreeUser, GRAFTOR:targetTreeUserPassword, "
       "GRAFTOR:targetTreeContainer)> <!ELEMENT GRAFTOR:sourceTreeUser (#PCDATA)> <!ELEMENT "
       "GRAFTOR:sourceTreeUserPassword (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeName (#PCDATA)> "
       "<!ELEMENT GRAFTOR:targetTreeUser (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUserPassword "
       "(#PCDATA)> <!ELEMENT GRAFTOR:targetTreeContainer (#PCDATA)>"},
      {"GraftTree", "g", "726", "729", "uO720 pO721 TM722 UM723 PM724 CM728 xN759",
       "<!ELEMENT params (GRAFTOR:sourceTreeUser, GRAFTOR:sourceTreeUserPassword, "
       "GRAFTOR:targetTreeName, GRAFTOR:targetTreeUser, GRAFTOR:targetTreeUserPassword, "
       "GRAFTOR:targetTreeContainer, GRAFTOR:Xclude)> <!ELEMENT GRAFTOR:sourceTreeUser "
       "(#PCDATA)> <!ELEMENT GRAFTOR:sourceTreeUserPassword (#PCDATA)> <!ELEMENT "
       "GRAFTOR:targetTreeName (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUser (#PCDATA)> "
       "<!ELEMENT GRAFTOR:targetTreeUserPassword (#PCDATA)> <!ELEMENT "
       "GRAFTOR:targetTreeContainer (#PCDATA)><!ELEMENT GRAFTOR:Xclude (#PCDATA)>"},
      {"cancelOperation", "cancel", "0", "733", "", "<!ELEMENT params EMPTY>"},
  };
  std::vector<KelDOMElement> events = Children(doc, "TVR:tvToolEvent");
  // This must stop the test on a mismatch: the loop below runs over the events and indexes rows,
  // so an eighth event would read past the seven rows.
  ASSERT_EQ(events.size(), std::size(rows));
  for (size_t i = 0; i < events.size(); ++i) {
    // The full event name is rebuilt from the row's short one, and it also labels the failures
    // below, since the loop index alone would not say which event is wrong.
    const std::string method = std::string("kastrin.tulvane.graftor.") + rows[i].method;
    EXPECT_EQ(Attr(events[i], "TVR:Event"), method);
    EXPECT_EQ(Attr(events[i], "TVR:Priority"), "ONLINE") << method;
    EXPECT_EQ(Attr(events[i], "TVR:Task"), "Public") << method;
    EXPECT_EQ(Child(events[i], "TVR:CommandName"), rows[i].command) << method;
    EXPECT_EQ(Child(events[i], "TVR:CommandFormat"), rows[i].format) << method;
    EXPECT_EQ(Child(events[i], "TVR:Synopsis"), rows[i].synopsis) << method;
    EXPECT_EQ(Child(events[i], "TVR:DTD"), rows[i].dtd) << method;
    // The options are packed into the same form as the table's string, so one comparison covers
    // their number, order and contents. An event without options leaves the string empty, which is
    // what the cancelOperation row expects.
    std::string options;
    for (KelDOMElement o : Children(events[i], "TVR:CommandOption")) {
      if (!options.empty()) options += " ";
      // Only the first letter of the type is kept, so two types that begin alike would compare
      // equal here.
      options += Child(o, "TVR:Flag") + Attr(o, "TVR:Type").substr(0, 1) +
                 Child(o, "TVR:Description");
    }
    EXPECT_EQ(options, rows[i].options) << method;
    std::vector<KelDOMElement> responses = Children(events[i], "TVR:ResponseInfo");
    // Exactly one response is required, and the test stops otherwise because responses[0] is read
    // next.
    ASSERT_EQ(responses.size(), 1u) << method;
    // The cancel event is recognised by its position alone, so its row and its event must stay
    // last.
    const bool cancel = i + 1 == events.size();
    EXPECT_EQ(Child(responses[0], "TVR:Event"), cancel ? "<none>" : method + "Progress");
    EXPECT_EQ(Child(responses[0], "TVR:DisplayElement"), "GRAFTOR:Message");
  }
}

}  // namespace
