/*
 * Runs one manager for the whole test program and gives the tests a way to send it requests. The
 * environment's SetUp puts the fake language manager and the recorder in place before
 * TulvaneMgrInit, so events sent during the start are caught too. After that, Call builds an
 * event, publishes it and wraps the parameters the same event then carries as an Answer, whose
 * methods read single children. The recorder's lists are filled by event handling and read by the
 * tests under one mutex; the globals are usable only between SetUp and TearDown.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "tulvanemgr/tulvanemgr.h"
#include "kelobj/utf8.h"
#include "xml_dump.h"

namespace mgrtest {
namespace {

// The order counts: eventHandler takes index 0 as a plug-in's own entry, index 1 as "reg:" and
// whatever else arrives as "dereg:". An action added here needs a branch there.
constexpr const char* kRecorded[] = {"kastrin.test.plugin.journal",
                                     "kastrin.glossar.registerBuiltInMsgTable",
                                     "kastrin.glossar.deregisterBuiltInMsgTable"};

constexpr char kListenerMethods[] = "envelix.listenerMethods";

class Recorder : public KelObject {
 public:
  Recorder() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    std::string action = Utf8(ev.getActionName());
    KelDOMElement p = ev.getParameters();
    if (action == kListenerMethods) {
      std::lock_guard<std::mutex> lock(mu);
      for (int i = 0;; ++i) {
        KelDOMElement method = p.get(KelString("Method"), i);
        if (method == nullptr) break;
        const std::string name = Utf8(method.getString());
        if (p.get(KelString("Withdraw")) == nullptr) {
          named.push_back(name);
        } else {
          std::erase(named, name);
        }
      }
      // Listener methods stay out of the journal, so tests that compare the whole journal are not
      // disturbed by them.
      return;
    }
    std::string entry;
    if (action == kRecorded[0]) {
      entry = Utf8(p.getString(KelString("entry")));
    } else {
      entry = std::string(action == kRecorded[1] ? "reg:" : "dereg:") +
              Utf8(p.getString(KelString("GLSMGR:ModuleName")));
    }
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(entry);
  }
  std::mutex mu;
  std::vector<std::string> entries;
  std::vector<std::string> named;  // methods named to the SOAP service as never waiting
};

Recorder* g_recorder = nullptr;
tvmsgtest::FakeLangMgr* g_langmgr = nullptr;
KelObject* g_bridge = nullptr;

class ManagerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("AXD_MODULES_DIR", TVTEST_AXD_DIR, 1);
    g_langmgr = new tvmsgtest::FakeLangMgr();
    g_langmgr->KeepRequests(false);
    g_recorder = new Recorder();
    for (const char* action : kRecorded) {
      KelEvent filter(KelGetObject(0x400e4, 0));
      filter.set(KelString(action));
      KelProcess::getDispatcher().subscribe(*g_recorder, filter);
    }
    KelEvent named(KelGetObject(0x400e4, 0));
    named.set(KelString(kListenerMethods));
    KelProcess::getDispatcher().subscribe(*g_recorder, named);
    g_bridge = static_cast<KelObject*>(TulvaneMgrInit());
    ASSERT_NE(g_bridge, nullptr);
  }
  // The manager goes first, while the recorder and the language manager still exist to receive
  // what it sends on its way down. The recorder is unsubscribed before it is deleted, or the
  // dispatcher would keep a dangling reference.
  void TearDown() override {
    TulvaneMgrDestroy();
    KelProcess::getDispatcher().unsubscribe(*g_recorder);
    delete g_recorder;
    delete g_langmgr;
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ManagerEnvironment);

}  // namespace

std::string Utf8(KelString const& s) { return KelUtf8(s); }

bool Answer::answered() const {
  return params != nullptr && const_cast<KelDOMElement&>(params).get(KelString("TVX:XError")) != nullptr;
}

// Needs an answer for which answered() is true, since std::stol throws on text without a number.
// The narrowing makes both spellings of a code equal: with a 64-bit long, "3947810825" and
// "-347156471" both give 0xEB4ED009.
int32_t Answer::code() const {
  KelDOMElement p = params;
  KelDOMElement e = p.get(KelString("TVX:XError"));
  return static_cast<int32_t>(std::stol(Utf8(e.getAttribute(KelString("TVX:ErrorCode")))));
}

std::string Answer::description() const {
  KelDOMElement p = params;
  KelDOMElement d = p.get(KelString("TVX:XError")).get(KelString("TVX:ErrorDescription"));
  return d == nullptr ? "" : Bytes(KelBinary(d));
}

// A missing child gives nullopt and a child without text gives an empty string; tests depend on
// telling the two apart.
std::optional<std::string> Answer::text(const char* child) const {
  KelDOMElement p = params;
  KelDOMElement c = p.get(KelString(child));
  if (c == nullptr) return std::nullopt;
  return Utf8(c.getString());
}

Answer Call(const std::string& action, const std::vector<Child>& children,
            std::optional<int32_t> connection, const char* owner) {
  KelEvent ev(KelGetObject(0x400e4, KelNameToTag(owner)));
  ev.setAction(KelString(action.c_str()));
  KelDOMElement p(ev.getObject(0x40010));
  p.setNodeName(KelString("params"));
  if (connection) p.set(KelString("Connection"), static_cast<int>(*connection));
  for (const Child& c : children) p.set(KelString(c.first.c_str()), KelString(c.second.c_str()));
  ev.setParameters(p);
  ev.publish();
  // Errors left on this thread by one request must not be seen by the next one.
  KelProcess::getCurrThread()->clearErrors();
  return Answer{ev.getParameters()};
}

Answer Tools(const std::string& method, const std::vector<Child>& children,
             std::optional<int32_t> connection, const char* owner) {
  return Call("kastrin.tulvane.tvtoolsmgr." + method, children, connection, owner);
}

std::vector<std::string> TakeJournal() {
  std::lock_guard<std::mutex> lock(g_recorder->mu);
  std::vector<std::string> out;
  out.swap(g_recorder->entries);
  return out;
}

std::vector<std::string> ListenerMethodsNamed() {
  std::lock_guard<std::mutex> lock(g_recorder->mu);
  return g_recorder->named;
}

tvmsgtest::FakeLangMgr& LangMgr() { return *g_langmgr; }
KelObject* Bridge() { return g_bridge; }
const char* PluginModulesDir() { return TVTEST_AXD_DIR; }

std::string Bytes(KelBinary bin) { return tvmsgtest::BinaryBytes(bin); }

}  // namespace mgrtest
