// The dispatcher pair, the module's entry points and the GetList answer.
#include "dispatcher.h"

#include <new>
#include <string>

#include "envelix/envelix.h"
#include "glossar/glossar.h"
#include "handlers.h"
#include "params.h"
#include "sessions.h"
#include "state.h"

namespace {

constexpr int kClassEvent = 0x400E4;
constexpr int kClassElement = 0x40010;
constexpr int kClassDispatcher = 0x40006;
constexpr int kClassList = 0x40023;
constexpr int kActionGetList = 0x40073;
constexpr char kErrorDescription[] = "Check kelintl.h or glossar.h for the meaning of the error.";

GlossarRDispatcher* g_real = nullptr;
GlossarDispatcher* g_bridge = nullptr;

void WriteErrorReply(KelEvent& event, int code) {
  KelDOMElement params = event.getParameters();
  if (params == nullptr) {
    params = KelDOMElement(KelGetObject(kClassElement, KelNameToTag("glossar")));
    if (params == nullptr) return;
    params.setNodeName(KelString("params"));
    event.setParameters(params);
  }
  KelDOMElement error = params.get(KelString("GLSMGR:XError"));
  if (error == nullptr) error = KelDOMElement(params.set(KelString("GLSMGR:XError")));
  error.setAttribute(KelString("ErrorCode"), KelString(std::to_string(code).c_str()));
  error.set(KelString("ErrorDescription"), KelString(kErrorDescription));
}

int RunHandler(GlossarHandler handler, KelEvent& event) {
  // No exception may leave the module; the only one expected is out of memory.
  try {
    return handler(KelEvent(event));
  } catch (...) {
    return GLS_ERR_NO_MEMORY;
  }
}

void ReleaseDispatchers() {
  delete g_bridge;  // the bridge holds a share of the real one: it goes first
  g_bridge = nullptr;
  delete g_real;
  g_real = nullptr;
}

// Undoes a start, whole or partial. Each step runs even when one before it
// ran out of memory; the pair is freed only once nothing can deliver to it.
void Stop() {
  bool unsubscribed = true;
  try {
    if (g_bridge != nullptr) KelProcess::getDispatcher().unsubscribe(*g_bridge);
  } catch (...) {
    unsubscribed = false;
  }
  try {
    KelFactory::unregisterClass(GlossarRDispatcher::getStaticClassID());
  } catch (...) {
  }
  TVBLangMgrClean();
  if (unsubscribed) {
    ReleaseDispatchers();
  } else {
    g_bridge = nullptr;  // still known to the dispatcher: kept, not freed
    g_real = nullptr;
  }
}

void* Start() {
  if (TVBLangMgrInit() == nullptr) return nullptr;
  TVBsessionTableHandle->SetLangCB(getSessionInfo);
  g_real = new (std::nothrow) GlossarRDispatcher;
  g_bridge = g_real == nullptr ? nullptr : new (std::nothrow) GlossarDispatcher(*g_real);
  if (g_bridge == nullptr || *g_bridge == nullptr) {
    ReleaseDispatchers();
    TVBLangMgrClean();
    return nullptr;
  }
  g_bridge->setService(KelNameToTag("langmgr"));
  KelFactory::registerClass(g_bridge, g_real);
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const GlossarMethod* row = eventList; row->name != nullptr; ++row) {
    KelEvent filter(g_bridge->getObject(kClassEvent));
    filter.set(KelString(row->name));
    dispatcher.subscribe(*g_bridge, filter);
  }
  KelEvent texts(g_bridge->getObject(kClassEvent));
  texts.set(KelString(kEnvelixRefusalTextAction));
  dispatcher.subscribe(*g_bridge, texts);
  return g_bridge;
}

}  // namespace

// ---- real dispatcher ----

GlossarRDispatcher::GlossarRDispatcher()
    : KelObject(static_cast<KelDummy*>(nullptr), reinterpret_cast<KelDummy*>(kClassDispatcher)) {}

GlossarRDispatcher::~GlossarRDispatcher() = default;

unsigned long GlossarRDispatcher::isBridge() const { return 0; }

// The language manager exists once; the factory cannot make another.
KelObject GlossarRDispatcher::createAnother() const { return KelObject(); }

int GlossarRDispatcher::getClassID() const { return getStaticClassID(); }

int GlossarRDispatcher::getStaticClassID() { return KelNameToTag("GlossarDispatcher"); }

void GlossarRDispatcher::eventHandler(KelEvent& event) {
  int code = GLS_ERR_MISSING_PARAMETER;
  if (IsEnvelixRefusalText(event)) {
    try {
      AnswerEnvelixRefusalText(event);
    } catch (...) {
      // Out of memory: the service refuses in English.
    }
    return;
  }
  if (event.getParameters() != nullptr) {
    if (event.getActionID() == kActionGetList) {
      KelProcess::logDebugString("Language Manager received GetList event.");
      handleGetList(event);
      return;
    }
    std::string action = Utf8Of(event.getActionName());
    const GlossarMethod* row = eventList;
    while (row->name != nullptr && action != row->name) ++row;
    if (row->name == nullptr || row->handler == nullptr) return;
    code = RunHandler(row->handler, event);
    if (code == GLS_OK) return;
  }
  WriteErrorReply(event, code);
}

void GlossarRDispatcher::handleGetList(KelEvent& event) {
  KelList list(KelGetObject(kClassList, 0));
  if (list == nullptr) return;
  KelDOMElement services(KelProcess::getServices());
  KelDOMElement entry = services.get(getService());
  static const char* const kItems[4][2] = {{"Language Manager Service", "Name"},
                                           {"DLL", "DLL"},
                                           {"Init Func", "GlossarInit"},
                                           {"Destroy Func", "GlossarDestroy"}};
  {
    // The document only makes the items; it must be gone before the list is
    // put into the parameters, or the list would still belong to it.
    KelDOMDocument document = list.getOwnerDocument();
    for (int i = 0; i < 4; ++i) {
      KelDOMElement item = document.createElement(KelString("Item"));
      if (item == nullptr) {
        item = KelDOMElement(KelGetObject(kClassElement, 0));
        item.setNodeName(KelString("Item"));
      }
      std::string value;
      if (entry != nullptr) value = Utf8Of(entry.getString(KelString(kItems[i][1])));
      item.set(KelString("Glossar"), KelString(kItems[i][0]));
      item.set(KelString("Value"), KelString(value.c_str()));
      list.add(i, item);
    }
  }
  event.getParameters().set(kClassList, static_cast<KelDOMNode const&>(list));
}

// ---- bridge ----

GlossarDispatcher::GlossarDispatcher(KelObject const& real)
    : KelObject(static_cast<KelDummy*>(nullptr), static_cast<KelDummy*>(nullptr)) {
  if (real.isBridge()) {
    kelImpl_ = real.getRealKelObj();
    if (kelImpl_ != nullptr) kelImpl_->addRef();
  } else {
    real.addRef();
    kelImpl_ = const_cast<KelObject*>(&real);
  }
}

GlossarDispatcher::~GlossarDispatcher() = default;

unsigned long GlossarDispatcher::isBridge() const { return 1; }

KelObject GlossarDispatcher::createAnother() const {
  return kelImpl_ == nullptr ? KelObject() : kelImpl_->createAnother();
}

int GlossarDispatcher::getClassID() const { return getStaticClassID(); }

int GlossarDispatcher::getStaticClassID() { return KelNameToTag("GlossarDispatcher"); }

void GlossarDispatcher::eventHandler(KelEvent& event) {
  if (kelImpl_ != nullptr) kelImpl_->eventHandler(event);
}

void GlossarDispatcher::handleGetList(KelEvent& event) {
  if (auto* real = dynamic_cast<GlossarRDispatcher*>(kelImpl_)) real->handleGetList(event);
}

// ---- entry points ----

extern "C" {

// No exception leaves the module: a start that runs out of memory is undone
// and answers null.
void* GlossarInit(void) {
  if (g_bridge != nullptr || TVBglossarInitialized.load() != 0) return nullptr;  // started already
  try {
    return Start();
  } catch (...) {
    Stop();
    return nullptr;
  }
}

void GlossarDestroy(void) { Stop(); }

}  // extern "C"
