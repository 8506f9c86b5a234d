// The registration document: the whole text against its golden file, and
// the values clients rely on, read from the DOM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelobj/utf8.h"
#include "registration.h"
#include "xml_dump.h"

namespace {

std::string Golden() {
  std::ifstream in(SCHEMAKIT_GOLDEN_DIR "/registration.golden");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string Attr(KelDOMElement e, const char* name) {
  return KelUtf8(e.getAttribute(KelString(name)));
}

std::string Child(KelDOMElement e, const char* name) {
  KelDOMElement c = e.get(KelString(name));
  return c == nullptr ? "<none>" : KelUtf8(c.getString());
}

std::vector<KelDOMElement> Children(KelDOMElement e, const char* name) {
  std::vector<KelDOMElement> out;
  KelDOMNodeList list = e.getElementsByTagName(KelString(name));
  for (int i = 0; list != nullptr && i < list.getLength(); ++i) {
    KelDOMElement item(list.item(i));
    if (KelUtf8(KelDOMElement(item.getParentNode()).getNodeName()) == KelUtf8(e.getNodeName())) {
      out.push_back(item);
    }
  }
  return out;
}

TEST(SchemaRegistration, MatchesTheGoldenDocument) {
  std::string xml = tvmsgtest::DumpXml(schemakit::BuildRegistration().getDOMElement());
  // One event per line, for a readable golden file and diff.
  std::string lines;
  for (size_t i = 0; i < xml.size(); ++i) {
    if (xml.compare(i, 16, "<TVR:tvToolEvent") == 0 || xml.compare(i, 9, "</params>") == 0) {
      lines += '\n';
    }
    lines += xml[i];
  }
  // SCHEMAKIT_WRITE_GOLDEN=1 rewrites the file after a deliberate change.
  if (std::getenv("SCHEMAKIT_WRITE_GOLDEN") != nullptr) {
    std::ofstream(SCHEMAKIT_GOLDEN_DIR "/registration.golden") << lines << "\n";
  }
  EXPECT_EQ(lines, Golden());
}

TEST(SchemaRegistration, EventsOptionsAndReplies) {
  KelDOMElement doc = schemakit::BuildRegistration().getDOMElement();
  EXPECT_EQ(Child(doc, "TVR:tvToolName"), "orthane");
  EXPECT_EQ(Child(doc, "TVR:tvToolVersion"), "1.1");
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
  ASSERT_EQ(events.size(), std::size(rows));
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string method = std::string("kastrin.tulvane.orthane.") + rows[i].method;
    EXPECT_EQ(Attr(events[i], "TVR:Event"), method);
    EXPECT_EQ(Attr(events[i], "TVR:Priority"), "ONLINE") << method;
    EXPECT_EQ(Attr(events[i], "TVR:Task"), "Schema Maintenance") << method;
    EXPECT_EQ(Attr(events[i], "TVR:Advanced") == "true", rows[i].advanced) << method;
    EXPECT_EQ(Child(events[i], "TVR:DTD"), rows[i].dtd) << method;
    std::vector<KelDOMElement> responses = Children(events[i], "TVR:ResponseInfo");
    ASSERT_EQ(responses.size(), 1u) << method;
    EXPECT_EQ(Child(responses[0], "TVR:Event"), method + "Progress");
    EXPECT_EQ(Child(responses[0], "TVR:DisplayElement"), "ORTHANE:Message");
  }
  std::vector<KelDOMElement> options = Children(events[1], "TVR:CommandOption");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(Child(options[0], "TVR:Flag") + Child(options[0], "TVR:DTDItem") +
                Child(options[0], "TVR:Description"),
            "nORTHANE:TargetTreeName158");
}

}  // namespace
