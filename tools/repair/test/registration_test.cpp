// The registration document: the whole text against its golden file, and
// the properties that clients and the checker rely on, read from the DOM.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelobj/utf8.h"
#include "operations.h"
#include "registration.h"
#include "registration_doc.h"
#include "xml_dump.h"

namespace {

using regdoc::Attr;
using regdoc::Child;
using regdoc::Children;

// The document is dumped and cut to one event per line before the comparison, so a difference
// shows up at the event that changed and not somewhere in one long string.
TEST(RepairRegistration, MatchesTheGoldenDocument) {
  std::string xml = tvmsgtest::DumpXml(mendkit::BuildRegistration().getDOMElement());
  std::string lines = regdoc::OneEventPerLine(xml);
  // MENDKIT_WRITE_GOLDEN=1 rewrites the golden file after a deliberate change.
  EXPECT_EQ(lines, regdoc::Golden(MENDKIT_GOLDEN_DIR "/registration.golden", lines,
                                  "MENDKIT_WRITE_GOLDEN"));
}

// Reads the catalogue back in stages: the tool's own items, then each event against a list, then
// three single events in detail.
TEST(RepairRegistration, EventsPrioritiesAndOptions) {
  KelDOMElement doc = mendkit::BuildRegistration().getDOMElement();
  EXPECT_EQ(Child(doc, "TVR:tvToolName"), "mendrel");
  EXPECT_EQ(Child(doc, "TVR:tvToolVersion"), "1.1");
  EXPECT_EQ(Child(doc, "TVR:tvToolDescription"), "1604");
  // The list is compared position by position, so moving an event fails as surely as losing one.
  // The fixed indexes further down depend on it too: 3 is repairLocalDatabase, 5 is
  // repairSingleServerNetAddresses and 23 is cancelCurrentThread, the last of the 24.
  const std::vector<std::string> order = {
      "repairSingleObject", "reportTimeSync", "reportSyncStatus", "repairLocalDatabase",
      "unattendedFullRepair", "repairSingleServerNetAddresses",
      "repairMultipleServersNetAddresses", "repairSelectedReplica", "repairEveryReplica",
      "repairSelectedRing", "repairRingEveryReplica", "reportSyncStatusAllServers",
      "checkExternalRefs", "receiveAllObjectsFromMaster", "sendAllObjectsToRing",
      "declareNewEpoch", "syncReplicaImmediately", "skulkStatusSingleServer",
      "skulkStatusEveryServer", "destroySelectedReplica", "removeServerFromRing",
      "designateNewMaster", "deleteUnknownLeafObjects", "cancelCurrentThread"};
  std::vector<KelDOMElement> events = Children(doc, "TVR:tvToolEvent");
  // This has to stop the test on a mismatch, because the loop indexes order with the event's
  // position and later lines reach for events[23].
  ASSERT_EQ(events.size(), order.size());
  std::vector<std::string> offline, advanced;
  for (size_t i = 0; i < events.size(); ++i) {
    std::string method = "kastrin.tulvane.mendrel." + order[i];
    EXPECT_EQ(Attr(events[i], "TVR:Event"), method);
    if (Attr(events[i], "TVR:Priority") == "OFFLINE") offline.push_back(order[i]);
    if (Attr(events[i], "TVR:Advanced") == "true") advanced.push_back(order[i]);
    std::vector<KelDOMElement> responses = Children(events[i], "TVR:ResponseInfo");
    // Exactly one response per event is required before responses[0] is read. The event's short
    // name is printed because the index alone would not tell which one failed.
    ASSERT_EQ(responses.size(), 1u) << order[i];
    EXPECT_EQ(Child(responses[0], "TVR:DisplayElement"), "MENDREL:Message");
  }
  EXPECT_EQ(offline, (std::vector<std::string>{"repairLocalDatabase", "unattendedFullRepair",
                                               "cancelCurrentThread"}));
  EXPECT_EQ(advanced, (std::vector<std::string>{"declareNewEpoch", "destroySelectedReplica",
                                                "removeServerFromRing"}));
  EXPECT_EQ(Attr(events[23], "TVR:Task"), "Public");
  EXPECT_EQ(Child(events[23], "TVR:DTD"), "<!ELEMENT params EMPTY>");
  EXPECT_EQ(Child(Children(events[23], "TVR:ResponseInfo")[0], "TVR:Event"),
            "kastrin.tulvane.mendrel.cancelCurrentThreadProgress");

  // The local database repair: dependants, defaults and declaration order.
  KelDOMElement rld = events[3];
  // A flag gets a key only when its option has a dependant, since the subscript sits in the inner
  // loop. Comparing the whole map therefore also proves that no option besides t and o has one.
  // Several dependants of one flag are joined in document order, as in "g23".
  std::map<std::string, std::string> dependants;
  std::vector<std::string> present;
  for (KelDOMElement option : Children(rld, "TVR:CommandOption")) {
    std::string flag = Child(option, "TVR:Flag");
    for (KelDOMElement d : Children(option, "TVR:Dependant")) dependants[flag] += KelUtf8(d.getString());
    if (Child(option, "TVR:Default") == "present") present.push_back(flag);
  }
  EXPECT_EQ(dependants, (std::map<std::string, std::string>{{"t", "g23"}, {"o", "hb"}}));
  EXPECT_EQ(present, (std::vector<std::string>{"p", "e", "c", "a", "m", "v"}));
  std::string dtd = Child(rld, "TVR:DTD");
  // Searching for the three declarations as one string checks that they are neighbours in this
  // order, not merely that they are there.
  EXPECT_NE(dtd.find("<!ELEMENT MENDREL:Killer3 (#PCDATA)><!ELEMENT MENDREL:ModACLs (#PCDATA)>"
                     "<!ELEMENT MENDREL:TSObits (#PCDATA)>"),
            std::string::npos)
      << dtd;
  // The order inside the element list is a separate matter: here Killer2 follows ModACLs, while
  // among the declarations above TSObits does.
  EXPECT_NE(dtd.find("MENDREL:ModFlags,MENDREL:ModACLs,MENDREL:Killer2"), std::string::npos) << dtd;

  // The single-server address repair names its server with o and d.
  std::vector<std::string> flags;
  for (KelDOMElement option : Children(events[5], "TVR:CommandOption")) {
    // Flag, item and description run together into one string per option, so "o",
    // "MENDREL:serverID" and "1621" become "oMENDREL:serverID1621" and one comparison covers all
    // three and their order.
    flags.push_back(Child(option, "TVR:Flag") + Child(option, "TVR:DTDItem") +
                    Child(option, "TVR:Description"));
  }
  EXPECT_EQ(flags, (std::vector<std::string>{"oMENDREL:serverID1621", "dMENDREL:serverDN1622"}));
  // No event for the bare key-copy method.
  EXPECT_EQ(tvmsgtest::DumpXml(doc).find("cloneGS"), std::string::npos);
}

// What the catalogue marks needed is what the request reader needs: each
// element of an ID-or-name pair a method must be given is "Mandatory" in its
// exclusive group, and nothing the reader can do without is.
TEST(RepairRegistration, NeededItemsAreMarkedMandatory) {
  KelDOMElement doc = mendkit::BuildRegistration().getDOMElement();
  for (KelDOMElement event : Children(doc, "TVR:tvToolEvent")) {
    const std::string method = Attr(event, "TVR:Event");
    const mendkit::Operation* op = mendkit::OperationByMethod(method.c_str());
    ASSERT_NE(op, nullptr) << method;
    // Maps each element of a pair to its partner. Both directions are entered, so an option is
    // found whether it carries the ID or the name.
    std::map<std::string, std::string> needed;
    for (const mendkit::ReadStep& step : op->reads) {
      if (step.kind != mendkit::ReadStep::Kind::kPair) continue;
      needed[step.element] = step.name;
      needed[step.name] = step.element;
    }
    for (KelDOMElement option : Children(event, "TVR:CommandOption")) {
      const std::string item = Child(option, "TVR:DTDItem");
      SCOPED_TRACE(method + " " + item);
      const bool mandatory = Attr(option, "TVR:Type") == "Mandatory";
      // Comparing the two truths checks both ways at once: a needed item that is not marked fails,
      // and so does a marked item that the reader never insists on.
      EXPECT_EQ(mandatory, needed.contains(item));
      if (needed.contains(item)) EXPECT_NE(Child(option, "TVR:XORGroup"), "");
    }
  }
}

}  // namespace
