// The registration document: the whole text against its golden file, and
// the values clients rely on, read from the DOM.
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

TEST(SchemaRegistration, MatchesTheGoldenDocument) {
  // The document is dumped from its DOM and then split to one event per line, so a mismatch with
  // the golden text points at the event that changed.
  std::string xml = tvmsgtest::DumpXml(schemakit::BuildRegistration().getDOMElement());
  std::string lines = regdoc::OneEventPerLine(xml);
  // SCHEMAKIT_WRITE_GOLDEN=1 rewrites the golden file after a deliberate change.
  EXPECT_EQ(lines, regdoc::Golden(SCHEMAKIT_GOLDEN_DIR "/registration.golden", lines,
                                  "SCHEMAKIT_WRITE_GOLDEN"));
}

// The rows stand in the order of the events in the document, because each event is compared with
// the row of the same index. Reordering the registration therefore fails this test even if the
// content is unchanged.
TEST(SchemaRegistration, EventsOptionsAndReplies) {
  KelDOMElement doc = schemakit::BuildRegistration().getDOMElement();
  EXPECT_EQ(Child(doc, "TVR:tvToolName"), "orthane");
  EXPECT_EQ(Child(doc, "TVR:tvToolVersion"), "1.1");
  // The description is registered as the digits "155", not as wording; the option's description
  // further down is "158" in the same way.
  EXPECT_EQ(Child(doc, "TVR:tvToolDescription"), "155");
  struct Row {
    const char* method;
    const char* dtd;
    bool advanced;
  } rows[] = {
      {"requestSchemaFromTree", "<!ELEMENT params EMPTY>", false},
      {"importRemoteSchema",
       "<!ELEMENT params (ORTHANE:TargetTreeName)><!ELEMENT ORTHANE:TargetTreeName (#PCDATA)>",
       false},
      {"declareSchemaEpoch", "<!ELEMENT params EMPTY>", true},
      {"resetLocalSchema", "<!ELEMENT params EMPTY>", false},
      {"prepGlobalSchemaUpdate", "<!ELEMENT params EMPTY>", false},
      {"schemaCircularContainment", "<!ELEMENT params EMPTY>", false},
  };
  std::vector<KelDOMElement> events = Children(doc, "TVR:tvToolEvent");
  // The loop indexes rows by event, so a surplus event would read past the array; the assertion
  // stops the test before that.
  ASSERT_EQ(events.size(), std::size(rows));
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string method = std::string("kastrin.tulvane.orthane.") + rows[i].method;
    EXPECT_EQ(Attr(events[i], "TVR:Event"), method);
    EXPECT_EQ(Attr(events[i], "TVR:Priority"), "ONLINE") << method;
    EXPECT_EQ(Attr(events[i], "TVR:Task"), "Schema Maintenance") << method;
    // Any value other than "true" counts as not advanced, so only declareSchemaEpoch has to carry
    // exactly that text.
    EXPECT_EQ(Attr(events[i], "TVR:Advanced") == "true", rows[i].advanced) << method;
    EXPECT_EQ(Child(events[i], "TVR:DTD"), rows[i].dtd) << method;
    std::vector<KelDOMElement> responses = Children(events[i], "TVR:ResponseInfo");
    // Exactly one reply is required before responses[0] is read.
    ASSERT_EQ(responses.size(), 1u) << method;
    // The reply event is the request's full name with a suffix: resetLocalSchema is answered by
    // resetLocalSchemaProgress under the same prefix.
    EXPECT_EQ(Child(responses[0], "TVR:Event"), method + "Progress");
    EXPECT_EQ(Child(responses[0], "TVR:DisplayElement"), "ORTHANE:Message");
  }
  // Index 1 is importRemoteSchema, the one row whose DTD takes a parameter.
  std::vector<KelDOMElement> options = Children(events[1], "TVR:CommandOption");
  ASSERT_EQ(options.size(), 1u);
  // Three values are joined and compared at once: flag "n", item "ORTHANE:TargetTreeName" and
  // description "158".
  EXPECT_EQ(Child(options[0], "TVR:Flag") + Child(options[0], "TVR:DTDItem") +
                Child(options[0], "TVR:Description"),
            "nORTHANE:TargetTreeName158");
}

}  // namespace
