// The service manager tool over /SOAP against one running arbolithd, as an
// administrator's client uses it: the immediate answer in the request's
// parameters, the same lines polled with "envelix.poll", the modules the
// server's loader really holds (seen through its console), start-up flags
// that outlive a restart, and the sample user refused by the checker.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "suite_fixture.h"

namespace e2e {
namespace {

#define SERVICE(name) "kastrin.tulvane.service." name

const std::map<int, std::string>& Texts() {
  static const std::map<int, std::string> texts = {
#define SVCKIT_TEXT(number, text) {number, text},
#include "svckit_texts.inc"
#undef SVCKIT_TEXT
  };
  return texts;
}

std::string M(int number, const std::vector<std::string>& args = {}) {
  return MessageLine(Texts(), number, args);
}

constexpr long kNotInRole = static_cast<int32_t>(0xEB4ED01E);
using Lines = std::vector<std::string>;

// The carriage returns of a row, which the reply's XML carries as "&#13;".
std::string Crlf(std::string text) {
  for (size_t at = text.find("&#13;"); at != std::string::npos; at = text.find("&#13;", at + 1)) {
    text.replace(at, 5, "\r");
  }
  return text;
}

std::string Module(const std::string& name) {
  return "<DSService:moduleName>" + name + "</DSService:moduleName>";
}

// The row of a module in a list: name, then "Running" or "Not Running" at
// the end of the line.
bool ListsAs(const std::string& text, const std::string& name, const std::string& state) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
    const std::string tail = " " + state;
    return line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
           (state != "Running" || line.find("Not Running") == std::string::npos);
  }
  return false;
}

class ServiceE2eTest : public SuiteFixture<ServiceE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      s.console = true;
      s.settings = {std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib"};
    });
  }
  // Calls `method`; the text of its answer ("DSService:Message"), and in
  // *polled the lines polled afterwards up to the end mark.
  static std::string Ask(ToolClient& c, const std::string& method, const std::string& params,
                         Lines* polled) {
    Immediate now = c.Call(method, params);
    EXPECT_EQ(now.status, 200) << now.body;
    EXPECT_FALSE(now.hasCode) << now.body;
    EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
    *polled = c.Take();
    for (std::string& line : *polled) line = Crlf(line);
    return Crlf(ElementText(now.body, "DSService:Message"));
  }

  // Calls a method that answers one line, and checks that the poll gave the
  // same line with the end mark.
  static std::string One(ToolClient& c, const std::string& method, const std::string& params) {
    Lines polled;
    const std::string text = Ask(c, method, params, &polled);
    EXPECT_EQ(polled, Lines{"M:" + text + " END"}) << method;
    return "M:" + text;
  }

  // setStartup with the module as the request's object; the loader's code.
  static long SetStartup(ToolClient& c, const std::string& module, int set, int clear) {
    const std::string body =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><dispatch><Action>" SERVICE("setStartup") "</Action><Object>" +
        module + "</Object><Parameters><params><DSService:setFlags>" + std::to_string(set) +
        "</DSService:setFlags><DSService:clearFlags>" + std::to_string(clear) +
        "</DSService:clearFlags></params></Parameters></dispatch></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope>";
    Response r = c.soap().Post(body);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string result = ElementText(r.body, "DSService:Result");
    return result.empty() ? -1 : std::stol(result);
  }

  // The modules that the server's loader holds, as its console lists them.
  static std::string Loaded() {
    if (server_->Console("modules", "loaded in all").empty()) return "no answer";
    const std::string out = server_->out();
    size_t from = out.rfind("loaded modules:");
    size_t to = out.find("loaded in all", from);
    return from == std::string::npos || to == std::string::npos ? "" : out.substr(from, to - from);
  }
  static bool Holds(const std::string& loaded, const std::string& name) {
    return loaded.find("\n  " + name + " ") != std::string::npos;
  }
};

TEST_F(ServiceE2eTest, ListShowsTheConfiguredModulesAndTheirState) {
  ToolClient& c = Admin();
  Lines polled;
  const std::string text = Ask(c, SERVICE("getServiceList"), "", &polled);
  EXPECT_TRUE(ListsAs(text, "tulvane", "Running")) << text;
  EXPECT_TRUE(ListsAs(text, "svcbase", "Not Running")) << text;
  EXPECT_TRUE(ListsAs(text, "svcsample", "Not Running")) << text;
  // The server's own web stack is not configured, so never listed.
  EXPECT_EQ(text.find("webspine"), std::string::npos) << text;
  // Each row once more as a polled message, the last one ending the run.
  ASSERT_EQ(polled.size(), 3u);
  std::string joined;
  for (const std::string& line : polled) joined += line.substr(2);
  EXPECT_EQ(joined, text + " END");
}

TEST_F(ServiceE2eTest, StartDescribeAndStopAModule) {
  ToolClient& c = Admin();
  EXPECT_EQ(One(c, SERVICE("startService"), Module("svcsample")), M(12, {"svcsample"}));
  std::string loaded = Loaded();
  EXPECT_TRUE(Holds(loaded, "svcsample")) << loaded;
  EXPECT_TRUE(Holds(loaded, "svcbase")) << loaded;
  EXPECT_EQ(One(c, SERVICE("startService"), Module("svcsample")), M(10, {"svcsample"}));

  Lines polled;
  std::string text = Ask(c, SERVICE("getServiceList"), "", &polled);
  EXPECT_TRUE(ListsAs(text, "svcsample", "Running")) << text;
  EXPECT_TRUE(ListsAs(text, "svcbase", "Running")) << text;

  // Its dependency is described, as a configured module.
  Immediate info = c.Call(SERVICE("getModuleInfo"), Module("svcsample"));
  EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
  c.Take();
  EXPECT_EQ(ElementText(info.body, "count"), "1") << info.body;
  EXPECT_EQ(ElementText(ElementText(info.body, "dependency0"), "name"), "svcbase") << info.body;
  EXPECT_EQ(ElementText(info.body, "show_hyperlink"), "true") << info.body;
  EXPECT_EQ(ElementText(info.body, "configurable"), "true") << info.body;

  // The base service is held by the sample: the host's code says why.
  EXPECT_EQ(One(c, SERVICE("stopService"), Module("svcbase")), M(13, {"svcbase", "-654"}));
  EXPECT_EQ(One(c, SERVICE("stopService"), Module("tulvane")), M(17, {"tulvane"}));
  EXPECT_EQ(One(c, SERVICE("stopService"), Module("svcsample")), M(14, {"svcsample"}));
  loaded = Loaded();
  EXPECT_FALSE(Holds(loaded, "svcsample")) << loaded;
  EXPECT_FALSE(Holds(loaded, "svcbase")) << loaded;
  EXPECT_TRUE(Holds(loaded, "tulvane")) << loaded;
  EXPECT_EQ(One(c, SERVICE("stopService"), Module("svcsample")), M(11, {"svcsample"}));
}

TEST_F(ServiceE2eTest, NamesOutsideTheConfigurationAreRefused) {
  ToolClient& c = Admin();
  // Refused with the code a bad item gets beside the text, the tool's
  // prefix declared as its served answers declare it.
  for (const std::string& name : {std::string("webspine"), std::string("../lib/svcbase"),
                                  std::string(40, 'x')}) {
    for (const char* method : {SERVICE("startService"), SERVICE("stopService")}) {
      Immediate now = c.Call(method, Module(name));
      EXPECT_EQ(now.code, -702) << method << now.body;
      EXPECT_EQ("M:" + Crlf(ElementText(now.body, "DSService:Message")), M(15, {name}))
          << method << now.body;
      EXPECT_NE(now.body.find("xmlns:DSService=\"service.dtd\""), std::string::npos)
          << method << now.body;
      EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
      Lines polled = c.Take();
      for (std::string& line : polled) line = Crlf(line);
      EXPECT_EQ(polled, Lines{M(15, {name}) + " END"}) << method;
    }
  }
  const std::string loaded = Loaded();
  EXPECT_TRUE(Holds(loaded, "webspine")) << loaded;
  // A request that names no module is refused with a code, not only a text.
  for (const char* method : {SERVICE("getModuleInfo"), SERVICE("startService")}) {
    Immediate missing = c.Call(method, "");
    EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
    c.Take();
    EXPECT_TRUE(missing.hasCode) << method << missing.body;
    EXPECT_EQ(missing.code, -702) << method << missing.body;
  }
}

TEST_F(ServiceE2eTest, TheSampleUserLacksTheRole) {
  ToolClient user(*server_, kUserName, kUserPassword);
  for (const char* method : {SERVICE("getServiceList"), SERVICE("getModuleInfo"),
                             SERVICE("startService"), SERVICE("stopService"),
                             SERVICE("setStartup")}) {
    Immediate now = user.Call(method, Module("svcsample"));
    EXPECT_EQ(now.status, 200) << method << now.body;
    EXPECT_EQ(now.code, kNotInRole) << method << now.body;
  }
  EXPECT_FALSE(Holds(Loaded(), "svcsample"));
}

TEST_F(ServiceE2eTest, StartupFlagsOutliveARestart) {
  {
    ToolClient& c = Admin();
    EXPECT_EQ(SetStartup(c, "SVCSAMPLE", 1, 0), 0);
    EXPECT_EQ(SetStartup(c, "webspine", 1, 0), -702);
  }
  clients_.clear();
  ASSERT_EQ(server_->Stop(), 0);
  std::string why;
  ASSERT_TRUE(server_->Start(&why)) << why;

  ToolClient& c = Admin();
  // Loaded at the start, and the loader shows its flag.
  Immediate list = c.Call(SERVICE("getServiceList"));
  EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
  c.Take();
  const std::string text = Crlf(ElementText(list.body, "DSService:Message"));
  EXPECT_TRUE(ListsAs(text, "svcsample", "Running")) << text;
  const std::string loaded = Loaded();
  const size_t row = loaded.find("\n  svcsample ");
  ASSERT_NE(row, std::string::npos) << loaded;
  EXPECT_NE(loaded.substr(row + 1, loaded.find('\n', row + 1) - row - 1).find("[flags 0x1]"),
            std::string::npos)
      << loaded;

  EXPECT_EQ(SetStartup(c, "svcsample", 0, 1), 0);
  EXPECT_EQ(One(c, SERVICE("stopService"), Module("svcsample")), M(14, {"svcsample"}));
}

}  // namespace
}  // namespace e2e
