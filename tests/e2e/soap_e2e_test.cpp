// SOAP over HTTPS against a running arbolithd: a manager method answered,
// logins, connections kept apart, the client's language, and bad requests
// that are refused while the server keeps serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "soap.h"
#include "suite_fixture.h"

namespace e2e {
namespace {

// `body` as one chunk and the last, empty one.
std::string ChunkedBody(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

constexpr const char* kListTools = "kastrin.tulvane.tvtoolsmgr.listregisteredtvtools";
constexpr const char* kNamesOnly = "<TVR:NamesOnly>true</TVR:NamesOnly>";

// One server for the suite. No test changes what the next one finds: each
// makes its own clients, and each starts by seeing the server serve.
class SoapE2eTest : public SuiteFixture<SoapE2eTest> {
 protected:
  // With the console, which tells how many requests wait on the stack.
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& server) { server.console = true; });
  }
  void SetUp() override {
    SuiteFixture::SetUp();
    if (!HasFatalFailure()) ExpectServing();
  }
  // The manager answers the tool list with code 0 (the server still serves).
  void ExpectServing() {
    SoapClient admin(*server_, kAdminName, server_->password);
    Response r = admin.Call(kListTools, kNamesOnly);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("TVX:ErrorCode=\"0\""), std::string::npos) << r.body;
  }
};

// The method reference names, in its tables, exactly the methods that the
// loaded tools register.
TEST_F(SoapE2eTest, TheMethodReferenceNamesEveryMethodTheCatalogueLists) {
  SoapClient admin(*server_, kAdminName, server_->password);
  Response r = admin.Call(kListTools, "<TVR:NamesOnly>false</TVR:NamesOnly>");
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> listed, named;
  const std::regex event("<TVR:tvToolEvent TVR:Event=\"([^\"]+)\"");
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), event), end; it != end; ++it)
    listed.insert((*it)[1]);
  EXPECT_GT(listed.size(), 40u) << r.body;

  std::ifstream file(E2E_METHODS_REFERENCE);
  ASSERT_TRUE(file) << E2E_METHODS_REFERENCE;
  std::stringstream text;
  text << file.rdbuf();
  const std::string reference = text.str();
  // A method is named as the first cell of a table row.
  const std::regex row("\n\\| `([^`]+)`");
  for (std::sregex_iterator it(reference.begin(), reference.end(), row), end; it != end; ++it)
    named.insert((*it)[1]);
  std::string unnamed, unlisted;
  for (const std::string& m : listed) {
    if (!named.contains(m)) unnamed += " " + m;
  }
  for (const std::string& m : named) {
    if (!listed.contains(m)) unlisted += " " + m;
  }
  EXPECT_EQ(unnamed, "") << "registered, but not in the reference";
  EXPECT_EQ(unlisted, "") << "in the reference, but not registered";
}

TEST_F(SoapE2eTest, ListsTheLoadedToolsAndChecksCredentials) {
  SoapClient admin(*server_, kAdminName, server_->password);
  Response r = admin.Call(kListTools, kNamesOnly);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("TVX:ErrorCode=\"0\""), std::string::npos) << r.body;
  // Every tool plug-in of the build's tools directory is listed by the name
  // it registers, its module's name unless the table says otherwise.
  const std::map<std::string, std::string> registeredAs = {
      {"mendkit", "mendrel"}, {"schemakit", "orthane"}, {"svckit", "service"}, {"vaultkit", "backup"},
      {"graftkit", "graftor"}};
  int tools = 0;
  const auto toolsDir = std::filesystem::path(E2E_BUILD_DIR) / "lib/axd-modules/tulvane/tvtools";
  for (const auto& e : std::filesystem::directory_iterator(toolsDir)) {
    std::string file = e.path().filename().string();
    if (file.rfind("lib", 0) != 0 || e.path().extension() != ".so") continue;
    std::string tool = file.substr(3, file.size() - 6);
    if (auto named = registeredAs.find(tool); named != registeredAs.end()) tool = named->second;
    EXPECT_NE(r.body.find("<TVR:tvTool>" + tool + "</TVR:tvTool>"), std::string::npos) << tool;
    ++tools;
  }
  EXPECT_GT(tools, 0);

  SoapClient wrong(*server_, kAdminName, server_->password + "x");
  Response refused = wrong.Call(kListTools, kNamesOnly);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body.find("dispatchResponse"), std::string::npos);

  // Credentials are never taken over plain HTTP.
  Client plain(server_->httpPort);
  plain.always.push_back(BasicAuth(kAdminName, server_->password));
  EXPECT_EQ(plain.Request("POST", "/SOAP", {"Content-Type: text/xml"}, Envelope(kListTools)).status,
            403);
}

TEST_F(SoapE2eTest, EachClientHasItsOwnConnection) {
  SoapClient a(*server_, kAdminName, server_->password);
  SoapClient b(*server_, kUserName, kUserPassword);
  const std::string poll = "<Wait>0</Wait>";
  std::string connA = ElementText(a.Call("envelix.poll", poll).body, "Connection");
  std::string connB = ElementText(b.Call("envelix.poll", poll).body, "Connection");
  ASSERT_FALSE(connA.empty());
  ASSERT_FALSE(connB.empty());
  EXPECT_NE(connA, connB);
  // The session cookie keeps a client on its connection.
  EXPECT_EQ(ElementText(a.Call("envelix.poll", poll).body, "Connection"), connA);
  // Naming another client's connection does not reach its mailbox: the
  // gateway stamps the caller's own.
  Response r = b.Call("envelix.poll", poll + "<Connection>" + connA + "</Connection>");
  EXPECT_EQ(ElementText(r.body, "Connection"), connB) << r.body;
  // A question that waits on another connection cannot be answered from here.
  Response answer =
      b.Call("envelix.answer", "<Question>1</Question><Answer><Item>Yes</Item></Answer>");
  EXPECT_NE(answer.body.find("<faultstring>no question 1 waits on this connection</faultstring>"),
            std::string::npos)
      << answer.body;
}

TEST_F(SoapE2eTest, ErrorDescriptionsFollowTheClientLanguage) {
  struct Case {
    const char* header;
    const char* description;
  } cases[] = {
      {"Accept-Language: de", "Diese Methode darf nur innerhalb des Servers aufgerufen werden."},
      {"Accept-Language: de-DE, en;q=0.5",
       "Diese Methode darf nur innerhalb des Servers aufgerufen werden."},
      {"Accept-Language: en", "This method may only be called from within the server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    SoapClient client(*server_, kAdminName, server_->password);
    // An "Internal" manager method is refused for a client (0xEB4ED01D).
    Response r = client.Call("kastrin.tulvane.tvtoolsmgr.unloadalltvtools", "", {c.header});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ErrorCode(r.body), static_cast<int32_t>(0xEB4ED01D)) << r.body;
    EXPECT_EQ(ElementText(r.body, "TVX:ErrorDescription"), c.description);
  }
  // ... and did not run: the tools are still loaded.
  SoapClient admin(*server_, kAdminName, server_->password);
  EXPECT_NE(admin.Call(kListTools, kNamesOnly).body.find("<TVR:tvTool>"), std::string::npos);
}

TEST_F(SoapE2eTest, BadRequestsGetAClearErrorAndTheServerKeepsServing) {
  auto dispatch = [](const std::string& inside) {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><dispatch>" + inside + "</dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  };
  const std::string action = std::string("<Action>") + kListTools + "</Action>";
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* says;  // a part of the body that tells the client why ("" for none)
  } cases[] = {
      // The gateway cannot rewrite what is not XML, or what names two of a kind.
      {"not XML", "<SOAP-ENV:Envelope><SOAP-ENV:Body><dispatch>", 500, "<faultstring>"},
      {"duplicated Connection",
       dispatch(action + "<Parameters><params><Connection>1</Connection><Connection>2</Connection>"
                         "</params></Parameters>"),
       500, "<faultstring>"},
      {"duplicated Parameters",
       dispatch(action + "<Parameters><params/></Parameters><Parameters><params/></Parameters>"),
       500, "<faultstring>"},
      // The service answers an envelope without a method with a fault, and a
      // fault goes with 500 (SOAP 1.1's HTTP binding).
      {"no Action", dispatch("<Parameters><params/></Parameters>"), 500,
       "<faultstring>the envelope has no &quot;Action&quot;</faultstring>"},
      {"numeric Action", dispatch("<Action>262434</Action><Parameters><params/></Parameters>"), 500,
       "<faultcode>SOAP-ENV:Client</faultcode>"},
      {"another SOAP version",
       "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body><dispatch>" +
           action + "<Parameters><params/></Parameters></dispatch></env:Body></env:Envelope>",
       500, "<faultcode>SOAP-ENV:VersionMismatch</faultcode>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoapClient client(*server_, kAdminName, server_->password);
    Response r = client.Post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find("dispatchResponse"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    ExpectServing();
  }

  // A body over the cap is refused from its announced length, before it is sent.
  SoapClient big(*server_, kAdminName, server_->password);
  ASSERT_TRUE(big.http().SendRaw("POST /SOAP HTTP/1.1\r\nHost: localhost\r\n" +
                                 BasicAuth(kAdminName, server_->password) +
                                 "\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 2097152\r\n\r\n"));
  EXPECT_EQ(big.http().Read().status, 413);
  ExpectServing();
}

// Only a POST to "/SOAP" runs a call; a body framed two ways, or declared as
// something other than XML, is refused before anything reads it.
TEST_F(SoapE2eTest, OtherPathsMethodsFramingsAndTypesGetTheirStatus) {
  const std::string envelope = Envelope(kListTools, kNamesOnly);
  const struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* type;  // Content-Type
    int status;
  } cases[] = {
      {"lower-case path", "POST", "/soap", "text/xml", 404},
      {"path with a slash after it", "POST", "/SOAP/", "text/xml", 404},
      {"path with more letters", "POST", "/SOAPx", "text/xml", 404},
      {"GET", "GET", "/SOAP", "text/xml", 405},
      {"DELETE", "DELETE", "/SOAP", "text/xml", 405},
      {"PUT", "PUT", "/SOAP", "text/xml", 405},
      {"TRACE", "TRACE", "/SOAP", "text/xml", 405},
      {"an invented method", "FOO", "/SOAP", "text/xml", 405},
      {"JSON", "POST", "/SOAP", "application/json", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoapClient client(*server_, kAdminName, server_->password);
    const Response r = client.http().Request(c.method, c.path,
                                             {std::string("Content-Type: ") + c.type}, envelope);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find("dispatchResponse"), std::string::npos) << r.body;
    if (c.status == 405) EXPECT_EQ(r.Header("Allow"), "POST");
  }
  SoapClient both(*server_, kAdminName, server_->password);
  ASSERT_TRUE(both.http().SendRaw(
      "POST /SOAP HTTP/1.1\r\nHost: localhost\r\n" + BasicAuth(kAdminName, server_->password) +
      "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(envelope.size()) +
      "\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody(envelope)));
  EXPECT_EQ(both.http().Read().status, 400);
  ExpectServing();
}

// A privileged method called over HTTPS by a client that sent no credentials
// and has not logged in is challenged, so an HTTP stack that sends Basic
// credentials only when asked logs in; the body still holds the refusal. Over
// plain HTTP, where no credentials are taken, the refusal is the answer.
TEST_F(SoapE2eTest, APrivilegedMethodWithoutALoginIsChallengedOverHttps) {
  constexpr long kAccessDenied = static_cast<int32_t>(0xEB4ED01E);
  // A method that answers at once, so that it can be called again at once.
  const std::string call = Envelope("kastrin.tulvane.service.getServiceList");
  const std::vector<std::string> xml = {"Content-Type: text/xml"};
  Client client(server_->httpsPort, server_->cert);
  const Response asked = client.Request("POST", "/SOAP", xml, call);
  EXPECT_EQ(asked.status, 401) << asked.body;
  EXPECT_EQ(asked.Header("WWW-Authenticate").rfind("Basic realm=", 0), 0u)
      << asked.Header("WWW-Authenticate");
  EXPECT_EQ(ErrorCode(asked.body), kAccessDenied) << asked.body;
  EXPECT_EQ(ElementText(asked.body, "DSService:Message"), "") << asked.body;

  std::vector<std::string> login = xml;
  login.push_back(BasicAuth(kAdminName, server_->password));
  const Response answered = client.Request("POST", "/SOAP", login, call);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(ErrorCode(answered.body), 0) << answered.body;
  EXPECT_NE(ElementText(answered.body, "DSService:Message"), "") << answered.body;
  // Logged in: the cookie alone is enough from now on.
  const Response again = client.Request("POST", "/SOAP", xml, call);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ErrorCode(again.body), 0) << again.body;
  EXPECT_NE(ElementText(again.body, "DSService:Message"), "") << again.body;

  Client plain(server_->httpPort);
  const Response refused = plain.Request("POST", "/SOAP", xml, call);
  EXPECT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.Header("WWW-Authenticate"), "");
  EXPECT_EQ(ErrorCode(refused.body), kAccessDenied) << refused.body;
}

// A name that no namespace-aware client reads back is refused with a fault
// before the method runs: the tool that the request would unload stays.
TEST_F(SoapE2eTest, NamesThatAreNotNamespaceWellFormedAreRefusedBeforeAnythingRuns) {
  const char* odd[] = {"<:x>1</:x>", "<a:b:c>1</a:b:c>", "<xmlns:x>1</xmlns:x>", "<v a:b:c=\"1\"/>"};
  SoapClient admin(*server_, kAdminName, server_->password);
  for (const char* items : odd) {
    SCOPED_TRACE(items);
    Response r = admin.Call("kastrin.tulvane.tvtoolsmgr.unloadtvtool",
                            std::string("<TVR:tvTool>libschemakit</TVR:tvTool>") + items);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("name in it is not namespace-well-formed"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("dispatchResponse"), std::string::npos) << r.body;
    Response listed = admin.Call("kastrin.tulvane.tvtoolsmgr.istvtoolregistered",
                                 "<TVR:tvToolName>orthane</TVR:tvToolName>");
    EXPECT_EQ(ElementText(listed.body, "TVR:Registered"), "true") << listed.body;
  }
}

// Whatever method a client sends a password element to, its answer holds
// neither the element nor the password: the methods that read none of them
// (the manager's, the tools', the service's own, which refuse it by name),
// and the backup tool's own element sent far more often than once.
TEST_F(SoapE2eTest, NoAnswerHoldsAPasswordElement) {
  const std::string secret = "e2e-secret-pw-5d1e";
  const char* elements[] = {"GRAFTOR:userPassword",     "GRAFTOR:sourceTreeUserPassword",
                            "GRAFTOR:targetTreeUserPassword", "VAULTINE:backupVESKFiles",
                            "VAULTINE:restoreVESKFiles", "CM:Password"};
  const std::string refusedBackup =
      "<VAULTINE:backupFileName>/etc/pw.bak</VAULTINE:backupFileName>";
  const struct Method {
    const char* action;
    std::string items;
  } methods[] = {
      {kListTools, kNamesOnly},
      {"kastrin.tulvane.tvtoolsmgr.istvtoolregistered", "<TVR:tvToolName>orthane</TVR:tvToolName>"},
      {"kastrin.tulvane.tvtoolsmgr.geteventtask",
       "<TVR:EventName>kastrin.tulvane.tvtoolsmgr.loadtvtool</TVR:EventName>"},
      {"kastrin.tulvane.mendrel.cancelCurrentThread", ""},
      {"kastrin.tulvane.graftor.cancelOperation", ""},
      {"kastrin.tulvane.vaultine.performBackup", refusedBackup},
      {"envelix.poll", "<Wait>0</Wait>"},
  };
  SoapClient admin(*server_, kAdminName, server_->password);
  for (const char* element : elements) {
    const std::string carried = std::string("<") + element + ">" + secret + "</" + element + ">";
    for (const Method& m : methods) {
      SCOPED_TRACE(std::string(element) + " to " + m.action);
      Response r = admin.Call(m.action, m.items + carried);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_NE(r.body.find("<params"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find(std::string("<") + element), std::string::npos) << r.body;
    }
  }
  // The tool's own element, 1,100 times over.
  std::string many;
  for (int i = 0; i < 1100; ++i) {
    many += "<VAULTINE:backupVESKFiles>" + secret + "</VAULTINE:backupVESKFiles>";
  }
  Response r = admin.Call("kastrin.tulvane.vaultine.performBackup", refusedBackup + many);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(ErrorCode(r.body), 0) << r.body;
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  EXPECT_EQ(r.body.find("VESKFiles"), std::string::npos);
}

// Long polls wait off the threads that read and answer requests: with more
// of them waiting than the stack has such threads, the administrator is
// answered while they still wait.
TEST_F(SoapE2eTest, LongPollsWaitWhileOthersAreAnswered) {
  constexpr int kPolls = 6;
  std::vector<std::future<Response>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::async(std::launch::async, [] {
      Client client(server_->httpsPort, server_->cert);
      // A session first (a poll needs one), then a poll that waits.
      client.Request("POST", "/SOAP", {}, Envelope("envelix.poll", "<Wait>0</Wait>"));
      return client.Request("POST", "/SOAP", {}, Envelope("envelix.poll", "<Wait>10</Wait>"));
    }));
  }
  // Every poll waits before the administrator asks.
  ASSERT_EQ(server_->Console("waits " + std::to_string(kPolls), "requests wait"),
            "arbolithd: " + std::to_string(kPolls) + " requests wait")
      << server_->out();
  ExpectServing();
  for (auto& poll : polls) {
    EXPECT_EQ(poll.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a poll ended before the administrator was answered";
  }
  for (auto& poll : polls) {
    const Response r = poll.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<Dropped>0</Dropped>"), std::string::npos) << r.body;
  }
}

// A server whose session table is small, so that a few clients fill it.
class SessionTableE2eTest : public SuiteFixture<SessionTableE2eTest> {
 protected:
  static constexpr int kSessions = 8;
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& server) {
      server.settings.push_back("q7r.http.sessions = " + std::to_string(kSessions));
    });
  }
};

// Clients without cookie or credentials, many times the table's size, end no
// logged-in session: the administrator logged in by Basic keeps his
// connection and the replies waiting in its mailbox, and goes on with his
// cookie alone; a client logged in through "treelinklogin" keeps its login;
// and a fresh login still gets a session.
TEST_F(SessionTableE2eTest, ACrowdWithoutCredentialsEndsNoLoggedInSession) {
  constexpr const char* kReport = "kastrin.tulvane.mendrel.reportSyncStatus";
  constexpr const char* kIsRegistered = "kastrin.tulvane.tvtoolsmgr.istvtoolregistered";
  const std::string kMendrel = "<TVR:tvToolName>mendrel</TVR:tvToolName>";
  ToolClient& admin = Admin();
  // One run at a time: a second one of the same tool is refused meanwhile.
  ASSERT_EQ(admin.Call(kReport).code, 0);
  admin.soap().http().always.clear();  // his cookie alone from now on
  const std::string cookie = admin.soap().http().cookie;
  ASSERT_FALSE(cookie.empty());

  Client treelink(server_->httpsPort, server_->cert);
  const Response in = treelink.Request("POST", "/SOAP", {},
                                       TreelinkLoginEnvelope("admin.org", server_->password));
  const std::string context = ElementText(in.body, "CM:TreelinkContext");
  ASSERT_GE(std::atoi(context.c_str()), 0) << in.body;

  for (int i = 0; i < 5 * kSessions; ++i) {
    Client crowd(server_->httpPort);
    const Response r = crowd.Request("POST", "/SOAP", {}, Envelope(kIsRegistered, kMendrel));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(ErrorCode(r.body), 0) << r.body;
  }

  const Immediate still = admin.Call(kIsRegistered, kMendrel);
  EXPECT_EQ(still.code, 0) << still.body;
  ASSERT_EQ(admin.soap().http().cookie, cookie) << "his session was ended";
  // The run's replies, its status among them.
  ASSERT_TRUE(admin.CollectUntilEnd()) << admin.failure();
  const std::vector<std::string> lines = admin.Take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return IsStatus(line, 0); }),
            1)
      << admin.polled();
  EXPECT_EQ(admin.dropped(), 0);
  // A privileged call on his cookie alone (another tool's: the repair may
  // still be closing its run).
  const Immediate again = admin.Call("kastrin.tulvane.service.getServiceList");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(again.hasCode) << again.body;
  ASSERT_TRUE(admin.CollectUntilEnd()) << admin.failure();
  EXPECT_EQ(admin.soap().http().cookie, cookie);

  const Response out = treelink.Request(
      "POST", "/SOAP", {},
      Envelope("kastrin.tulvane.connmgr.treelinklogout",
               "<CM:TreelinkContext>" + context + "</CM:TreelinkContext>"));
  EXPECT_EQ(ErrorCode(out.body), 0) << "the treelink login was ended: " << out.body;

  SoapClient fresh(*server_, kAdminName, server_->password);
  EXPECT_EQ(ErrorCode(fresh.Call(kIsRegistered, kMendrel).body), 0);
}

}  // namespace
}  // namespace e2e
