#include "unit_world.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <random>

#include "kelobj/utf8.h"
#include "tool_init.h"
#include "tree/agent.h"
#include "tree/paramstore.h"
#include "dirclient/servers.h"
#include "directory.h"
#include "xml_dump.h"

namespace toolharness {

namespace {

tvmsgtest::FakeLangMgr* g_lm = nullptr;
ManagerStandIn* g_manager = nullptr;
Mailbox* g_mail = nullptr;
std::string g_root;
std::string g_password;
int32_t g_server = -1;
TreeSampleNetwork g_network{-1, -1, -1, -1, -1, -1, 0};

}  // namespace

ManagerStandIn::ManagerStandIn() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  setService(KelNameToTag("TulvaneMgr"));
  for (const char* action :
       {"kastrin.tulvane.tvtoolsmgr.registertvtool", "kastrin.tulvane.connmgr.getlogininfo"}) {
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(KelString(action));
    KelProcess::getDispatcher().subscribe(*this, filter);
  }
}

ManagerStandIn::~ManagerStandIn() { KelProcess::getDispatcher().unsubscribe(*this); }

void ManagerStandIn::eventHandler(KelEvent& event) {
  KelDOMElement params = event.getParameters();
  if (params == nullptr) return;
  std::string action = KelUtf8(event.getActionName());
  if (action == "kastrin.tulvane.tvtoolsmgr.registertvtool") {
    ++registrations;
    // Dumped before the handle is added, so the text holds the parameters as the tool sent them.
    lastDocument = tvmsgtest::DumpXml(params);
    if (!refuseRegistration) {
      params.set(KelString("TVR:ToolHandle"), static_cast<long>(kToolHandle));
    }
    return;
  }
  int connection = static_cast<int>(params.get(KelString("Connection")).getInteger());
  // Checked before loggedIn, so a connection in both lists counts as gone.
  if (std::find(loginGone.begin(), loginGone.end(), connection) != loginGone.end()) {
    KelDOMElement error(params.set(KelString("TVX:XError")));
    // The cast makes the code a negative 32-bit number, so the attribute reads -347156399.
    error.setAttribute(KelString("TVX:ErrorCode"),
                       KelString::valueOf(static_cast<int32_t>(0xEB4ED051)));
    return;
  }
  // A connection in neither list gets no context and no error.
  if (std::find(loggedIn.begin(), loggedIn.end(), connection) == loggedIn.end()) return;
  // The manager hands out its own context; the tool duplicates it.
  params.set(KelString("CML:LoginInfo"), static_cast<int>(loginContext));
  KelBinary user(KelGetObject(0x40001, 0));
  // The length is in bytes, two for each UTF-16 unit and no terminator: "admin" gives 10.
  user.write(reinterpret_cast<signed char*>(userName.data()), 0,
             static_cast<int>(userName.size() * 2));
  user.close();
  user.setNodeName(KelString("CM:UserName"));
  params.set(user);
}

void StartUnitWorld(const UnitWorldSetup& setup) {
  g_lm = new tvmsgtest::FakeLangMgr();
  g_lm->KeepRequests(false);
  // Messages are numbered from 1, so entry 0 is skipped; a null entry is a number without a text.
  for (int n = 1; n <= setup.table->count; ++n) {
    if (setup.table->messages[n] != nullptr) {
      g_lm->AddMessage(setup.module, "en", n, setup.table->messages[n]);
    }
  }
  g_manager = new ManagerStandIn();
  g_mail = new Mailbox(setup.progress);

  std::string tmpl = (std::filesystem::temp_directory_path() / (setup.module + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so g_root is set from the same buffer afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  g_root = tmpl;
  std::string data = g_root + "/data";
  // A fresh password per run: the sample tree needs one, none is kept.
  std::random_device random;
  g_password.clear();
  for (int i = 0; i < 16; ++i) g_password += "0123456789abcdef"[random() % 16];
  // A network is built from its own names; its faults are planted later.
  ASSERT_EQ(setup.network, setup.treeName.empty());
  ASSERT_TRUE(!setup.network || !setup.plant);
  ASSERT_EQ(OpenDirectory(setup.treeName, data, g_root + "/network", g_password, &g_server,
                          &g_network, setup.layout),
            0);
  if (setup.plant) {
    // The server is closed while plant changes its files, then opened again on them, which gives
    // g_server a new handle.
    ASSERT_EQ(TreeServerClose(g_server), 0);
    setup.plant(data);
    // A fatal assertion inside plant leaves only plant, so the failure has to be looked for here.
    if (::testing::Test::HasFatalFailure()) return;
    TreeServerConfig config{};
    config.dataDir = data.c_str();
    ASSERT_EQ(TreeServerOpen(&config, &g_server, nullptr), 0);
  }
  ASSERT_EQ(TreeServerSetLocal(g_server), 0);
  // The data directory a running server names, where the tools keep their
  // work files.
  ASSERT_EQ(TreeParamSet("q7r.server.vardir", data.c_str()), 0);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
}

void RestoreUnitWorld() {
  namespace fs = std::filesystem;
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  // The files are copied or replaced below, so the agent and then the servers are closed first.
  CloseDirectory(&g_server, &g_network);
  const fs::path root(g_root);
  const fs::path kept = root / "kept";
  std::error_code ec;
  // The first call only takes the copy and leaves the stores as they are; each later call puts
  // that copy back.
  if (!fs::exists(kept)) {
    fs::create_directories(kept, ec);
    for (const char* folder : {"data", "network"})
      if (!ec) fs::copy(root / folder, kept / folder, fs::copy_options::recursive, ec);
  } else {
    for (const char* folder : {"data", "network"}) {
      // The folder is removed first, so files made since the copy was taken do not survive. Once a
      // step sets ec, the remaining ones are skipped and the assertion below reports it.
      if (!ec) fs::remove_all(root / folder, ec);
      if (!ec) fs::copy(kept / folder, root / folder, fs::copy_options::recursive, ec);
    }
  }
  ASSERT_FALSE(ec) << ec.message();
  // The stores hold a tree: opening them builds nothing.
  ASSERT_EQ(OpenDirectory("", (root / "data").string(), (root / "network").string(), g_password,
                          &g_server, &g_network),
            0);
  // The servers were reopened under new handles, so the local one must be named again before the
  // agent opens.
  ASSERT_EQ(TreeServerSetLocal(g_server), 0);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
}

void StopUnitWorld() {
  DDSCloseLocalAgent();
  CloseDirectory(&g_server, &g_network);
  delete g_mail;
  delete g_manager;
  delete g_lm;
  std::error_code ec;
  // With an error code, a folder that cannot be removed does not throw during teardown.
  std::filesystem::remove_all(g_root, ec);
}

tvmsgtest::FakeLangMgr& UnitLangMgr() { return *g_lm; }
ManagerStandIn& UnitManager() { return *g_manager; }
Mailbox& UnitMail() { return *g_mail; }
const std::string& UnitPassword() { return g_password; }
const TreeSampleNetwork& UnitNetwork() { return g_network; }
const std::string& UnitRoot() { return g_root; }
std::string UnitDataDir() { return g_root + "/data"; }

Pmx_ModHandle_t* UnitModule() {
  Pmx_ModHandle_t* module = nullptr;
  EXPECT_EQ(Pmx_ModGetHandle("treecore", &module), 0);
  return module;
}

KelEvent ClientRequest(const std::string& action, const Children& children, int connection) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("tester")));
  event.setAction(KelString(action.c_str()));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  if (connection >= 0) params.set(KelString("Connection"), connection);
  for (const auto& [name, value] : children) {
    params.set(KelString(name.c_str()), KelFromUtf8(value));
  }
  event.setParameters(params);
  return event;
}

std::string ClientMessage(const MessageTable* table, int number,
                          const std::vector<std::string>& args) {
  std::string text = table->messages[number];
  for (const std::string& arg : args) {
    // Each argument replaces the text from the first '%' to the next ']'. "%s[1] of %s[2]" with
    // "3" and "9" becomes "3 of %s[2]", then "3 of 9". The number in brackets is not read; surplus
    // arguments are ignored, and placeholders without one stay.
    size_t at = text.find('%');
    size_t close = text.find(']', at);
    if (at == std::string::npos || close == std::string::npos) break;
    text = text.substr(0, at) + arg + text.substr(close + 1);
  }
  return "M:" + text;
}

bool PublishAnswered(const char* method, int connection, const char* answer) {
  KelEvent event = ClientRequest(method, {}, connection);
  event.publish();
  // Errors the publish left on this thread are cleared, so they do not carry over into the next
  // check.
  KelProcess::getCurrThread()->clearErrors();
  KelDOMElement reply = event.getParameters();
  return reply != nullptr && reply.get(KelString(answer)) != nullptr;
}

int64_t ReplyCode(KelDOMElement reply) {
  // INT64_MAX lies outside the 32-bit range, so it cannot be mistaken for a 32-bit code.
  if (reply == nullptr) return INT64_MAX;
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  if (error == nullptr) return INT64_MAX;
  // Read as signed decimal; stoll throws if the attribute does not start with a number.
  return std::stoll(KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))));
}

}  // namespace toolharness
