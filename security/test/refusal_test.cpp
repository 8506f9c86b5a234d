// The refusal reply: code, description in the caller's language, and where
// the reply goes when the event has no parameters or brought its own error.
#include "fixture.h"
#include "xml_dump.h"

namespace guardtest {
namespace {

using tvguard::ClearThreadErrors;
using tvguard::kAccessDenied;

// Brings the guard to refuse events and checks the reply it leaves in their parameters. The role
// method is published with the directory open and a forced access answer, so the access check
// decides; the public method is published with the directory closed, so its ONLINE priority is not
// met. The first route reads code and description through Publish, the second builds events by
// hand and compares the whole parameters element.
class GuardRefusalTest : public GuardTest {
 protected:
  GuardRefusalTest() {
    mgr.Register("kastrin.test.roleOn", "ONLINE", std::string(kRoleTask));
    mgr.Register("kastrin.test.pubOn", "ONLINE", std::string("Public"));
    tool.Subscribe("kastrin.test.roleOn");
    tool.Subscribe("kastrin.test.pubOn");
  }
};

TEST_F(GuardRefusalTest, DescriptionInTheCallersLanguage) {
  struct Case {
    const char* name;
    int connection;
    const char* owner;
    const char* description;
  };
  const Case cases[] = {
      {"client connection in German", kUserConn, "Envelix", "Zugriff verweigert"},
      {"no connection: the system's locale", -1, "mendkit", "Acces refuse"},
  };
  SetDirectoryOpen(true);
  // A deny with code 0 names no reason, so the reply carries kAccessDenied; a nonzero code, as
  // further down, is passed on unchanged.
  mgr.ForceAccess({"deny", "0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Publish("kastrin.test.roleOn", c.owner, c.connection);
    EXPECT_EQ(o.code, kAccessDenied);
    EXPECT_EQ(o.description, c.description);
  }
  // A login that ended (as after a merge): the manager's own code, with the
  // text of its catalogue.
  mgr.ForceAccess({"deny", "-347156399"});
  Outcome gone = Publish("kastrin.test.roleOn", "Envelix", kUserConn);
  EXPECT_EQ(gone.code, -347156399);
  EXPECT_EQ(gone.description, "Ungültiger Treelink-Kontext");
  EXPECT_EQ(lm.OpenSessions(), 0);
}

TEST_F(GuardRefusalTest, CodesWithoutTextKeepTheirCode) {
  SetDirectoryOpen(true);
  {
    SCOPED_TRACE("a directory code from the access answer");
    // The code reaches the caller as it came: lacking a text empties the description but does not
    // turn -601 into kAccessDenied.
    mgr.ForceAccess({"deny", "-601"});
    Outcome o = Publish("kastrin.test.roleOn", "Envelix", kUserConn);
    EXPECT_EQ(o.code, -601);
    EXPECT_EQ(o.description, "");
  }
  {
    SCOPED_TRACE("the language manager fails");
    // The lookup's own failure, -7889, must not replace the verdict: the refusal stands with
    // kAccessDenied and only the text is lost.
    lm.SetMode(tvmsgtest::FakeLangMgr::Mode::kFixedError, -7889);
    mgr.ForceAccess({"deny", "0"});
    Outcome o = Publish("kastrin.test.roleOn", "Envelix", kUserConn);
    EXPECT_TRUE(o.terminated);
    EXPECT_EQ(o.code, kAccessDenied);
    EXPECT_EQ(o.description, "");
  }
}

TEST_F(GuardRefusalTest, EventWithoutParametersGetsOnlyTheError) {
  SetDirectoryOpen(false);
  // Without a setParameters call the event brings no element to hold the reply, yet one must be
  // there after the publish.
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("mendkit")));
  event.setAction(KelString("kastrin.test.pubOn"));
  event.publish();
  ClearThreadErrors();
  EXPECT_TRUE(event.terminated());
  KelDOMElement params = event.getParameters();
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(tvmsgtest::DumpXml(params),
            "<params xmlns:TVX=\"tvx.dtd\"><TVX:XError TVX:ErrorCode=\"-347156452\">"
            "<TVX:ErrorDescription>The directory is closed</TVX:ErrorDescription>"
            "</TVX:XError></params>");
}

// A client cannot put an error or a description of its own into a refusal.
TEST_F(GuardRefusalTest, ClientsOwnErrorElementIsReplaced) {
  SetDirectoryOpen(false);
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("Envelix")));
  event.setAction(KelString("kastrin.test.pubOn"));
  KelDOMElement params(KelGetObject(0x40010, 0));
  params.setNodeName(KelString("params"));
  params.set(KelString("Connection"), kOtherConn);
  KelDOMElement forged(params.set(KelString("TVX:XError")));
  // Code 0 stands for success, so this element left in place could hide the refusal from a caller
  // reading only the code.
  forged.setAttribute(KelString("TVX:ErrorCode"), KelString("0"));
  forged.set(KelString("TVX:ErrorDescription"), KelString("All is well"));
  event.setParameters(params);
  event.publish();
  ClearThreadErrors();
  EXPECT_TRUE(event.terminated());
  // The caller's Connection survives, but exactly one error element may remain. Comparing the
  // whole dump also catches a second one, which a lookup by name could miss.
  EXPECT_EQ(tvmsgtest::DumpXml(event.getParameters()),
            "<params xmlns:TVX=\"tvx.dtd\"><Connection>6</Connection>"
            "<TVX:XError TVX:ErrorCode=\"-347156452\">"
            "<TVX:ErrorDescription>The directory is closed</TVX:ErrorDescription>"
            "</TVX:XError></params>");
}

}  // namespace
}  // namespace guardtest
