// The host started and stopped through the server's module loader, with
// stand-in modules that record what reaches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "kel/kel.h"
#include "layout.h"
#include "pmx/pmx.h"
#include "recorder.h"
#include "server_config.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dslogin.h"
#include "tree/modules.h"
#include "tree/paramstore.h"
#include "tree/referral.h"
#include "tree/tkc.h"
#include "tree/wire.h"

namespace {

using Lines = std::vector<std::string>;

const char* const kInfra[] = {"glossar", "soapgate", "TulvaneMgr", "vortel", "tulvaneguard"};

std::string Fake(const std::string& name) { return std::string(HOST_FAKES_DIR) + "/lib" + name + ".so"; }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The service entry of the committed configuration, or "" when there is none.
std::string ServiceChild(const char* service, const char* child) {
  KelDOMElement services = KelServices(KelProcess::getServices());
  KelDOMElement entry = services.get(KelNameToTag(service));
  if (entry == nullptr) return "";
  KelDOMElement value = entry.get(KelString(child));
  if (value == nullptr) return "";
  KelString text = value.getString();
  std::string out;
  for (int i = 0; i < text.length(); ++i) out.push_back(static_cast<char>(text.charAt(i)));
  return out;
}

class HostStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostRecClear();
    TreeReferralReset();
    layout_.Link(HOST_MODULE_FILE, "axd-modules/libtulvane.so");
    LinkWebspine();
    for (const char* name : kInfra) LinkInfra(name);
  }
  void TearDown() override { TreeReferralReset(); }

  void LinkWebspine() { layout_.Link(Fake("webspine"), "axd-modules/libwebspine.so"); }
  void LinkInfra(const std::string& name) {
    layout_.Link(Fake(name), "axd-modules/tulvane/lib" + name + ".so");
  }
  void Unlink(const std::string& link) { std::filesystem::remove(layout_.root() + "/" + link); }

  // Starts the host as the server does; the console output goes to *log.
  int Start(std::string* log = nullptr) {
    testing::internal::CaptureStdout();
    int rc = LMLoadModule(nullptr, 0, "tulvane", nullptr, &host_);
    std::string out = testing::internal::GetCapturedStdout();
    if (log) *log = out;
    if (rc != 0) host_ = nullptr;
    return rc;
  }
  void Stop() {
    testing::internal::CaptureStdout();
    if (host_ != nullptr) EXPECT_EQ(LMUnloadModule(nullptr, 0, host_), DS_OK);
    testing::internal::GetCapturedStdout();
    host_ = nullptr;
  }
  // Recorded lines since the last call.
  Lines Take() {
    Lines lines = HostRecLines();
    Lines fresh(lines.begin() + std::min(taken_, lines.size()), lines.end());
    taken_ = lines.size();
    return fresh;
  }

  InstallLayout layout_;
  LMHandle host_ = nullptr;
  size_t taken_ = 0;
};

TEST_F(HostStartTest, StartsInOrderAndStopsTheGatewayBeforeUnloading) {
  std::string log;
  ASSERT_EQ(Start(&log), 0) << log;
  const std::string res = layout_.infra() + "/res";
  EXPECT_EQ(Take(), (Lines{"init glossar", "load webspine", "init soapgate after webspine",
                           "init TulvaneMgr", "init vortel", "init tulvaneguard",
                           "glossar got kastrin.glossar.registerResourcePath " + res,
                           "TulvaneMgr got kastrin.tulvane.tvtoolsmgr.loadalltvtools",
                           "TulvaneMgr got logger.register tulvane",
                           "TulvaneMgr got logger.start logId=0"}));
  // The log names the rows in list order; no configuration file is there.
  size_t at = 0;
  for (const char* name : kInfra) {
    at = log.find(std::string("Loading Module: ") + name, at);
    EXPECT_NE(at, std::string::npos) << name;
  }
  EXPECT_TRUE(Contains(log, "Adding value to tulvaneCfg attribute of ycp server failed, err = "));

  // The object library runs with the built-in configuration.
  EXPECT_EQ(ServiceChild("Envelix", "Name"), "KEL SOAP Server");
  EXPECT_EQ(ServiceChild("Envelix", "Library"), "libenvelix11.so.1");
  EXPECT_EQ(ServiceChild("Kelbase", "Library"), "libKelbase10.so");

  Stop();
  EXPECT_EQ(Take(), (Lines{"destroy soapgate",
                           "TulvaneMgr got kastrin.tulvane.preparetoshutdown DataManager",
                           "TulvaneMgr got kastrin.tulvane.tvtoolsmgr.unloadalltvtools",
                           "destroy glossar", "destroy TulvaneMgr", "destroy vortel",
                           "destroy tulvaneguard", "unload webspine"}));
  EXPECT_EQ(ServiceChild("Envelix", "Name"), "");

  // Everything was released: the host starts again.
  ASSERT_EQ(Start(), 0);
  Stop();
}

// A failed start returns the failing step's code, undoes what it loaded (the
// gateway first, so nothing serves "/SOAP") and publishes nothing; once the
// fault is gone the host starts.
TEST_F(HostStartTest, FailedStartUndoesWhatItLoaded) {
  struct Case {
    const char* fault;
    int code;
    const char* logLine;
    Lines recorded;
  } cases[] = {
      {"missing vortel", PMX_ERR_NOT_FOUND, "Loading an essential tulvane module failed. Exiting...",
       {"init glossar", "load webspine", "init soapgate after webspine", "init TulvaneMgr",
        "destroy soapgate", "destroy glossar", "destroy TulvaneMgr", "unload webspine"}},
      {"gateway init fails", -1, "Initialization failed for an essential tulvane module. Exiting...",
       {"init glossar", "load webspine", "init soapgate after webspine", "destroy soapgate",
        "destroy glossar", "unload webspine"}},
      {"gateway init throws", static_cast<int>(0xEB4ED001),
       "ERROR: Starting Tulvane ran out of memory. Exiting...",
       {"init glossar", "load webspine", "init soapgate after webspine", "destroy soapgate",
        "destroy glossar", "unload webspine"}},
      {"missing webspine", DS_ERR_NO_SUCH_ENTRY, "ERROR: Loading webspine module failed.",
       {"init glossar", "destroy glossar"}},
  };
  const char* portal = "http://127.0.0.1:8028/portal";
  std::u16string portalText(portal, portal + std::strlen(portal));
  ASSERT_EQ(DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, (portalText.size() + 1) * 2,
                                  portalText.c_str()),
            DS_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string fault = c.fault;
    if (fault == "missing vortel") Unlink("axd-modules/tulvane/libvortel.so");
    if (fault == "gateway init fails") HostRecSet("fail init", "soapgate");
    if (fault == "gateway init throws") HostRecSet("throw", "soapgate");
    if (fault == "missing webspine") Unlink("axd-modules/libwebspine.so");

    std::string log;
    EXPECT_EQ(Start(&log), c.code);
    EXPECT_TRUE(Contains(log, c.logLine)) << log;
    // A library that does not load says why.
    if (fault == "missing vortel") {
      EXPECT_TRUE(Contains(log, "Loading failed: " + layout_.root() +
                                    "/axd-modules/tulvane/libvortel.so: No such file or directory."))
          << log;
    }
    EXPECT_EQ(Take(), c.recorded);
    EXPECT_EQ(ServiceChild("Envelix", "Name"), "");
    uint32_t needed = 0;
    char referral[256];
    ASSERT_EQ(DDSGetLocalReferral(sizeof referral, &needed, referral), DS_OK);
    EXPECT_EQ(needed, 8 + 4 + (portalText.size() + 1) * 2) << "the referral holds the portal only";

    if (fault == "missing vortel") LinkInfra("vortel");
    if (fault == "gateway init fails") HostRecSet("fail init", "");
    if (fault == "gateway init throws") HostRecSet("throw", "");
    if (fault == "missing webspine") LinkWebspine();
    ASSERT_EQ(Start(), 0);
    Stop();
    Take();
  }
}

// A module whose destroy lets an exception out does not stop the unloading:
// every module after it is destroyed and unloaded, and the host starts again.
TEST_F(HostStartTest, StopGoesOnPastADestroyThatThrows) {
  for (const char* name : {"soapgate", "glossar", "tulvaneguard"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Start(), 0);
    Take();
    HostRecSet("throw", name);
    Stop();
    EXPECT_EQ(Take(), (Lines{"destroy soapgate",
                             "TulvaneMgr got kastrin.tulvane.preparetoshutdown DataManager",
                             "TulvaneMgr got kastrin.tulvane.tvtoolsmgr.unloadalltvtools",
                             "destroy glossar", "destroy TulvaneMgr", "destroy vortel",
                             "destroy tulvaneguard", "unload webspine"}));
    HostRecSet("throw", "");
  }
  ASSERT_EQ(Start(), 0);
  Stop();
}

// The logger's answer to "logger.register" decides whether "logger.start"
// follows; start-up succeeds either way.
TEST_F(HostStartTest, LoggerRegistrationAnswers) {
  struct Case {
    const char* answer;
    const char* logLine;  // null: no complaint
    bool started;
  } cases[] = {
      {"0", nullptr, true},
      {"none", "logger.register start failed\n", false},
      {"5", "logger.register start failed, err = 5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    HostRecSet("logger answer", c.answer);
    std::string log;
    ASSERT_EQ(Start(&log), 0);
    Lines lines = Take();
    bool started = std::find(lines.begin(), lines.end(), "TulvaneMgr got logger.start logId=0") !=
                   lines.end();
    EXPECT_EQ(started, c.started);
    if (c.logLine) EXPECT_TRUE(Contains(log, c.logLine)) << log;
    if (!c.logLine) EXPECT_FALSE(Contains(log, "logger.register start failed")) << log;
    Stop();
    Take();
  }
}

// A path helper that fails stops what needs the path: with the modules
// found through AXD_MODULES_DIR but no server library directory holding the
// toolbox, no resource path is registered and no configuration is read.
TEST_F(HostStartTest, FailedPathHelperStopsThatStep) {
  const std::string modules = layout_.root() + "/axd-modules";
  setenv("AXD_MODULES_DIR", modules.c_str(), 1);
  TreeParamSet("q7r.server.libdir", (layout_.root() + "/elsewhere").c_str());
  std::string log;
  int rc = Start(&log);
  unsetenv("AXD_MODULES_DIR");
  ASSERT_EQ(rc, 0) << log;
  const std::string noPath = std::to_string(static_cast<int>(0xEB4ED006u));
  EXPECT_TRUE(Contains(log, "Registering the resource path failed, err = " + noPath)) << log;
  EXPECT_TRUE(Contains(log, "Adding value to tulvaneCfg attribute of ycp server failed, err = " +
                                noPath))
      << log;
  Lines lines = Take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return Contains(l, "registerResourcePath"); }),
            0);
  Stop();
  Take();

  // No usable infrastructure module directory: nothing is loaded from a
  // partial path, and the start fails with the helper's code. (The server
  // still finds the host in its library directory.)
  layout_.Link(HOST_MODULE_FILE, "libtulvane.so");
  TreeParamSet("q7r.server.libdir", layout_.root().c_str());
  setenv("AXD_MODULES_DIR", ("/" + std::string(1019, 'm')).c_str(), 1);
  rc = Start(&log);
  unsetenv("AXD_MODULES_DIR");
  EXPECT_EQ(rc, static_cast<int>(0xEB4ED001u)) << log;
  EXPECT_TRUE(Contains(log, "Loading Module: glossar\nLoading failed.")) << log;
  EXPECT_EQ(Take(), Lines{});
}

// With a directory server: the configuration file reaches the server
// object, again when the agent opens; the SOAP addresses are in the
// referral while the toolbox runs and gone after it stopped.
class HostWithServerTest : public HostStartTest {
 protected:
  void SetUp() override {
    HostStartTest::SetUp();
    TreeServerConfig config{};
    std::string dib = layout_.root() + "/dib";
    config.dataDir = dib.c_str();
    config.create = 1;
    config.seedAdminPassword = "host-test-Admin1";
    config.passwordIterations = 1000;
    ASSERT_EQ(TreeServerOpen(&config, &server_, nullptr), DS_OK);
    ASSERT_EQ(TreeServerSetLocal(server_), DS_OK);
  }
  void TearDown() override {
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    if (server_ >= 0) TreeServerClose(server_);
    HostStartTest::TearDown();
  }

  // The server object's "tulvaneConfig" values, read as the server.
  Lines Config() {
    Lines values;
    for (const ConfigValue& v : ReadServerConfig()) values.push_back(v.bytes);
    return values;
  }

  // The URL addresses of the referral.
  Lines Referral() {
    std::vector<char> buffer(4096);
    uint32_t needed = 0;
    EXPECT_EQ(DDSGetLocalReferral(buffer.size(), &needed, buffer.data()), DS_OK);
    const char* cursor = buffer.data();
    const char* limit = cursor + needed;
    uint32_t count = 0;
    WGetInt32(&cursor, limit, &count);
    Lines urls;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t type = 0, length = 0;
      const char* data = nullptr;
      WGetAlign32(&cursor, limit, buffer.data());
      WGetInt32(&cursor, limit, &type);
      WGetData(&cursor, limit, &length, &data);
      std::string url;
      for (uint32_t at = 0; at + 2 < length; at += 2) url.push_back(data[at]);
      urls.push_back(url);
    }
    return urls;
  }

  void AddUrl(const std::string& url) {
    std::u16string text(url.begin(), url.end());
    ASSERT_EQ(DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, (text.size() + 1) * 2, text.c_str()),
              DS_OK);
  }

  int32_t server_ = -1;
};

TEST_F(HostWithServerTest, RunningToolboxIsPublishedAndConfigured) {
  AddUrl("http://127.0.0.1:8028/portal/index.html");
  AddUrl("https://127.0.0.1:8029/portal");
  layout_.WriteConfig("<tulvaneOnline version=\"1\"/>");
  std::string log;
  ASSERT_EQ(Start(&log), 0);
  EXPECT_FALSE(Contains(log, "Adding value to tulvaneCfg")) << log;
  EXPECT_EQ(Config(), Lines{"<tulvaneOnline version=\"1\"/>"});
  EXPECT_EQ(Referral(), (Lines{"http://127.0.0.1:8028/portal/index.html",
                               "https://127.0.0.1:8029/portal", "http://127.0.0.1:8028/SOAP",
                               "https://127.0.0.1:8029/SOAP"}));

  // The agent's open event synchronises again; its closing does not (the
  // closed directory cannot be read: the last check below shows it).
  layout_.WriteConfig("<tulvaneOnline version=\"2\"/>");
  ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
  EXPECT_EQ(Config(), Lines{"<tulvaneOnline version=\"2\"/>"});
  layout_.WriteConfig("<tulvaneOnline version=\"3\"/>");
  ASSERT_EQ(DDSCloseLocalAgent(), DS_OK);

  Stop();
  EXPECT_EQ(Referral(), (Lines{"http://127.0.0.1:8028/portal/index.html",
                               "https://127.0.0.1:8029/portal"}));
  // Stopped: the handler is gone, so neither the close nor this open wrote.
  ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
  EXPECT_EQ(Config(), Lines{"<tulvaneOnline version=\"2\"/>"});
}

}  // namespace
