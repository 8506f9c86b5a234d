#include "fixture.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "kelobj/utf8.h"
#include "tree/paramstore.h"
#include "xml_dump.h"
#include "vaultkit/vaultkit.h"

namespace vaultkittest {

namespace {

tvmsgtest::FakeLangMgr* g_lm = nullptr;
ManagerStandIn* g_manager = nullptr;
StatusClient* g_client = nullptr;
std::string g_root, g_backup, g_data;

std::string Bytes(KelDOMElement element) {
  if (element == nullptr) return "";
  KelIOStream stream(element);
  int n = stream.length();
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) stream.read(reinterpret_cast<signed char*>(out.data()), 0, n);
  stream.close();
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

void Subscribe(KelObject& self, const char* action) {
  KelEvent filter(KelGetObject(0x400e4, 0));
  filter.set(KelString(action));
  KelProcess::getDispatcher().subscribe(self, filter);
}

struct Environment : ::testing::Environment {
  void SetUp() override {
    g_lm = new tvmsgtest::FakeLangMgr();
    g_lm->KeepRequests(false);
    const MessageTable* table = vaultkitGetBuiltInMsgTable();
    for (int n = 1; n <= table->count; ++n) {
      g_lm->AddMessage("vaultkit", "en", n, table->messages[n]);
    }
    g_manager = new ManagerStandIn();
    g_client = new StatusClient();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vaultkit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    g_root = tmpl;
    g_backup = g_root + "/backup";
    g_data = g_root + "/data";
    std::filesystem::create_directories(g_backup);
    std::filesystem::create_directories(g_data);
    ASSERT_EQ(TreeParamSet("q7r.backup.dir", g_backup.c_str()), 0);
    ASSERT_EQ(TreeParamSet("q7r.agent.datadir", g_data.c_str()), 0);
    UseEngineFolder("");
  }
  void TearDown() override {
    delete g_client;
    delete g_manager;
    delete g_lm;
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

tvmsgtest::FakeLangMgr& LangMgr() { return *g_lm; }
ManagerStandIn& Manager() { return *g_manager; }
const std::string& BackupDir() { return g_backup; }
const std::string& DataDir() { return g_data; }
const std::string& Root() { return g_root; }

void UseEngineFolder(const std::string& folder) {
  ::setenv("AXD_MODULES_DIR", folder.empty() ? VAULTKIT_RECORDER_DIR : folder.c_str(), 1);
}

Pmx_ModHandle_t* Module() {
  Pmx_ModHandle_t* module = nullptr;
  EXPECT_EQ(Pmx_ModGetHandle("treecore", &module), 0);
  return module;
}

std::string M(int number) { return "M:" + std::string(vaultkitGetBuiltInMsgTable()->messages[number]); }

ManagerStandIn::ManagerStandIn() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  setService(KelNameToTag("TulvaneMgr"));
  Subscribe(*this, "kastrin.tulvane.tvtoolsmgr.registertvtool");
}

ManagerStandIn::~ManagerStandIn() { KelProcess::getDispatcher().unsubscribe(*this); }

void ManagerStandIn::eventHandler(KelEvent& event) {
  KelDOMElement params = event.getParameters();
  if (params == nullptr) return;
  ++registrations;
  lastDocument = tvmsgtest::DumpXml(params);
  if (!refuseRegistration) params.set(KelString("TVR:ToolHandle"), 0x4712L);
}

StatusClient::StatusClient() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  setService(KelNameToTag("Envelix"));
  Subscribe(*this, vaultkit::kStatusMethod);
}

StatusClient::~StatusClient() { KelProcess::getDispatcher().unsubscribe(*this); }

void StatusClient::AnswerYesNo(bool yes) {
  std::lock_guard<std::mutex> lock(mu_);
  yes_ = yes;
}

void StatusClient::AnswerInputs(std::deque<std::string> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  inputs_ = std::move(answers);
}

void StatusClient::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

void StatusClient::eventHandler(KelEvent& event) {
  KelDOMElement params = event.getParameters();
  if (params == nullptr) return;
  KelDOMElement connElement = params.get(KelString("Connection"));
  const int connection = connElement == nullptr ? -1 : static_cast<int>(connElement.getInteger());
  const bool end = KelUtf8(params.getAttribute(KelString("EventEnd"))) == "true";
  const std::string type = KelUtf8(params.getAttribute(KelString("type")));
  std::string text;
  std::string answer;
  bool answered = false;
  if (type == "Question") {
    KelDOMElement q = params.get(KelString("Question"));
    const bool input = KelUtf8(q.getAttribute(KelString("type"))) == "Input";
    text = (input ? "I:" : "Q:") + Bytes(q.get(KelString("QuestionMessage")));
    std::lock_guard<std::mutex> lock(mu_);
    if (!input) {
      answer = yes_ ? "Yes" : "No";
      answered = true;
    } else if (!inputs_.empty()) {
      answer = inputs_.front();
      inputs_.pop_front();
      answered = true;
    }
  } else if (type == "Progress") {
    KelDOMElement p = params.get(KelString("Progress"));
    text = "P:" + Bytes(p.get(KelString("ProgressMessage")));
    for (const char* a : {"start", "end", "current", "name"}) {
      text += "|" + KelUtf8(p.getAttribute(KelString(a)));
    }
  } else if (KelDOMElement error = params.get(KelString("TVX:XError")); error != nullptr) {
    text = "S:" + KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))) + ":" +
           Bytes(error.get(KelString("TVX:ErrorDescription")));
  } else {
    text = "M:" + Bytes(params.get(KelString("VAULTINE:Message")));
  }
  if (end) text += " END";
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(connection, text);
    cv_.notify_all();
  }
  if (answered) {
    KelDOMElement reply(params.set(KelString("Answer")));
    reply.set(KelString("Item"), KelFromUtf8(answer), 0);
  }
}

Lines StatusClient::WaitForEnd(int connection) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ended = [&] {
    for (const auto& [c, text] : lines_) {
      if (c == connection && text.size() >= 4 && text.compare(text.size() - 4, 4, " END") == 0) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), ended));
  Lines out;
  std::vector<std::pair<int, std::string>> rest;
  bool done = false;
  for (auto& [c, text] : lines_) {
    if (c != connection || done) {
      rest.emplace_back(c, std::move(text));
      continue;
    }
    out.push_back(text);
    done = text.size() >= 4 && text.compare(text.size() - 4, 4, " END") == 0;
  }
  lines_ = std::move(rest);
  return out;
}

bool StatusClient::WaitForLine(const std::string& prefix) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
    for (const auto& line : lines_) {
      if (line.second.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  });
}

void ToolTest::SetUp() {
  engine().Reset();
  g_client->Clear();
  g_client->AnswerYesNo(true);
  g_client->AnswerInputs({});
  ASSERT_EQ(vaultkit::vaultkitStart(Module()), 0);
}

void ToolTest::TearDown() {
  vaultkit::vaultkitClean();
  UseEngineFolder("");
}

void ToolTest::WaitForWorkers() { ASSERT_TRUE(vaultkit::WaitForWorkers(20000)); }

vaultrec::Recorder& ToolTest::engine() { return *VaultRecorder(); }
StatusClient& ToolTest::client() { return *g_client; }

KelDOMElement ToolTest::Request(const std::string& method, const Children& children,
                                int connection) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("tester")));
  const std::string action = vaultkit::kMethodPrefix + method;
  event.setAction(KelString(action.c_str()));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  if (connection >= 0) params.set(KelString("Connection"), connection);
  for (const auto& [name, value] : children) {
    params.set(KelString(name.c_str()), KelFromUtf8(value));
  }
  event.setParameters(params);
  bool found = false;
  for (const vaultkit::Action& row : vaultkit::EventList()) {
    if (action == row.method) {
      row.handler(event);
      found = true;
    }
  }
  EXPECT_TRUE(found) << method;
  return event.getParameters();
}

int ToolTest::Code(KelDOMElement reply) {
  if (reply == nullptr) return 0;
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  if (error == nullptr) return 0;
  return std::stoi(KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))));
}

std::string ToolTest::Message(KelDOMElement reply) {
  return reply == nullptr ? "" : Bytes(reply.get(KelString("VAULTINE:Message")));
}

Lines ToolTest::Job(const std::string& method, const Children& children) {
  EXPECT_EQ(Code(Request(method, children)), 0) << method;
  Lines lines = g_client->WaitForEnd();
  WaitForWorkers();
  return lines;
}

}  // namespace vaultkittest
