// Stands in for one infrastructure module (FAKE_NAME, with the entry points
// FAKE_INIT and FAKE_DESTROY). It records its start and stop and every event
// of FAKE_ACTIONS (a comma-separated list) that reaches it, with what the
// host put into the event. Switches: "fail init" = FAKE_NAME makes its init
// answer null; "throw" = FAKE_NAME makes its init, and its destroy after it
// has let go of its subscriptions, throw std::bad_alloc, as a module that
// lets an exception out would; "logger answer" is the "TVX:ErrorCode" that
// "logger.register" gets ("none": no "TVX:XError" at all; unset: "0").
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "kel/kel.h"
#include "recorder.h"
#include "tree/modules.h"

namespace {

class Fake : public KelObject {
 public:
  Fake() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override;
};

std::unique_ptr<Fake> g_fake;

std::string Text(KelString const& text) {
  std::string out;
  if (text == nullptr) return out;
  for (int i = 0; i < text.length(); ++i) out.push_back(static_cast<char>(text.charAt(i)));
  return out;
}

std::string Child(KelDOMElement params, const char* name) {
  if (params == nullptr) return "(no parameters)";
  KelDOMElement child = params.get(KelString(name));
  return child == nullptr ? std::string("(no ") + name + ")" : Text(child.getString());
}

void AnswerLogger(KelDOMElement params) {
  std::string answer = HostRecGet("logger answer");
  if (answer == "none" || params == nullptr) return;
  KelDOMElement error(params.set(KelString("TVX:XError")));
  error.setAttribute(KelString("TVX:ErrorCode"), KelString(answer.empty() ? "0" : answer.c_str()));
}

void Fake::eventHandler(KelEvent& event) {
  const std::string action = Text(event.getActionName());
  KelDOMElement params = event.getParameters();
  std::string line = std::string(FAKE_NAME) + " got " + action;
  if (event.getOwner() != KelNameToTag("tulvane")) line += " from another owner";
  if (action == "kastrin.glossar.registerResourcePath") {
    line += " " + Child(params, "GLSMGR:ResourcePath");
  } else if (action == "kastrin.tulvane.preparetoshutdown") {
    line += " " + Child(params, "ModuleName");
  } else if (action == "logger.register") {
    line += " " + Child(params, "module");
    AnswerLogger(params);
  } else if (action == "logger.start") {
    line += " logId=" + Child(params, "logId");
  }
  HostRecAdd(line);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* FAKE_INIT(void) {
  std::string line = "init " FAKE_NAME;
  if (std::strcmp(FAKE_NAME, "soapgate") == 0) {
    ModuleInfoRecord record{};
    std::strcpy(record.name, "webspine");
    bool loaded = LMQueryModuleInfo(&record) == 0 && record.handle != 0;
    line += loaded ? " after webspine" : " without webspine";
  }
  HostRecAdd(line);
  if (HostRecGet("fail init") == FAKE_NAME) return nullptr;
  if (HostRecGet("throw") == FAKE_NAME) throw std::bad_alloc();
  g_fake = std::make_unique<Fake>();
  std::stringstream actions(FAKE_ACTIONS);
  for (std::string action; std::getline(actions, action, ',');) {
    if (!action.empty()) KelProcess::getDispatcher().subscribe(*g_fake, KelNameToTag(action.c_str()));
  }
  return g_fake.get();
}

extern "C" __attribute__((visibility("default"))) void FAKE_DESTROY(void) {
  HostRecAdd("destroy " FAKE_NAME);
  if (g_fake) KelProcess::getDispatcher().unsubscribe(*g_fake);
  if (HostRecGet("throw") == FAKE_NAME) throw std::bad_alloc();
}
