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

TEST(ServiceRegistration, MatchesTheGoldenDocument) {
  std::string xml = tvmsgtest::DumpXml(svckit::BuildRegistration().getDOMElement());
  // Both sides are compared in the form with one event per line, so the golden file has to be
  // stored in that form too.
  std::string lines = regdoc::OneEventPerLine(xml);
  // SVCKIT_WRITE_GOLDEN=1 rewrites the golden file after a deliberate change.
  EXPECT_EQ(lines, regdoc::Golden(SVCKIT_GOLDEN_DIR "/registration.golden", lines,
                                  "SVCKIT_WRITE_GOLDEN"));
}

TEST(ServiceRegistration, MethodsOptionsAndReplies) {
  KelDOMElement doc = svckit::BuildRegistration().getDOMElement();
  EXPECT_EQ(Child(doc, "TVR:tvToolName"), "service");
  EXPECT_EQ(Child(doc, "TVR:tvToolVersion"), "1.1");
  EXPECT_EQ(Child(doc, "TVR:tvToolDescription"), "1");
  // Shared by the three methods that take a module name. The rows keep only its character pointer,
  // so the string must outlive them.
  const std::string moduleDtd =
      "<!ELEMENT params (DSService:moduleName)><!ELEMENT DSService:moduleName (#PCDATA)>";
  // The rows stand in the order of the document's events, because the loop below pairs them by
  // index. "setStartup" declares only its two flag parameters and no module name.
  struct Row {
    const char* method;
    const char* dtd;
    std::vector<std::string> options;  // letter and DTD item
  } rows[] = {
      {"getServiceList", "<!ELEMENT params EMPTY>", {}},
      {"startService", moduleDtd.c_str(), {"n DSService:moduleName"}},
      {"stopService", moduleDtd.c_str(), {"n DSService:moduleName"}},
      {"getModuleInfo", moduleDtd.c_str(), {"n DSService:moduleName"}},
      {"setStartup",
       "<!ELEMENT params (DSService:setFlags,DSService:clearFlags)>"
       "<!ELEMENT DSService:setFlags (#PCDATA)><!ELEMENT DSService:clearFlags (#PCDATA)>",
       {"s DSService:setFlags", "c DSService:clearFlags"}},
  };
  std::vector<KelDOMElement> events = Children(doc, "TVR:tvToolEvent");
  // Fatal, since the loop indexes rows by the number of events and would run past the array if the
  // document held more.
  ASSERT_EQ(events.size(), std::size(rows));
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string method = std::string("kastrin.tulvane.service.") + rows[i].method;
    EXPECT_EQ(Attr(events[i], "TVR:Event"), method);
    EXPECT_EQ(Attr(events[i], "TVR:Priority"), "OFFLINE") << method;
    EXPECT_EQ(Attr(events[i], "TVR:Task"), "ServiceManager") << method;
    EXPECT_EQ(Child(events[i], "TVR:DTD"), rows[i].dtd) << method;
    // Each option is flattened to its flag, a space and its DTD item, such as "n
    // DSService:moduleName". Comparing the whole vector checks number and order as well, and
    // "getServiceList" must have none.
    std::vector<std::string> options;
    for (KelDOMElement o : Children(events[i], "TVR:CommandOption")) {
      options.push_back(Child(o, "TVR:Flag") + " " + Child(o, "TVR:DTDItem"));
    }
    EXPECT_EQ(options, rows[i].options) << method;
    std::vector<KelDOMElement> responses = Children(events[i], "TVR:ResponseInfo");
    // Fatal, because the two checks below read the first response.
    ASSERT_EQ(responses.size(), 1u) << method;
    EXPECT_EQ(Child(responses[0], "TVR:Event"), "<none>") << method;
    // Clients are told to show the same element that the handlers fill with their message text.
    EXPECT_EQ(Child(responses[0], "TVR:DisplayElement"), "DSService:Message") << method;
  }
}

}  // namespace
