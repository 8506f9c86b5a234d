// The logger tool: a tool plug-in that the manager loads first. It answers
// "logger.register" (a component announces itself) and "logger.start", and
// appends every "logger.logmessage" copy of a client reply to the log file.
#include <atomic>
#include <cstring>
#include <string>

#include <strings.h>

#include "kel/kel.h"
#include "kelobj/utf8.h"
#include "log_file.h"
#include "tulvanemgr/plugin.h"

namespace {

constexpr int kElementClass = 0x40010;
constexpr int kBinaryClass = 0x40001;
constexpr uint32_t kBadParameter = 0xEB4ED006;
// The order matters: RegisterTool pairs these names by index with its command names. loggerInit
// subscribes to each of them, and eventHandler needs a branch for each.
const char* const kMethods[] = {"logger.register", "logger.start", "logger.logmessage"};

// Characters beyond the 16-bit range arrive as surrogate pairs and are
// written as one UTF-8 sequence each.
std::string Utf8(KelString const& s) { return KelUtf8(s); }

// Control characters (line breaks, NUL) would break the one-line form.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The cast keeps UTF-8 bytes from 0x80 up out of this branch, since they are negative where
    // char is signed. Each control character becomes its own space, so "a\r\nb" turns into "a  b".
    if (static_cast<unsigned char>(c) < 0x20) {
      if (c == '\0') continue;  // the terminator of a text payload
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string BinaryText(KelBinary bin) {
  int n = bin.length();
  if (n <= 0) return std::string();
  std::string bytes(static_cast<size_t>(n), '\0');
  int got = bin.read(reinterpret_cast<signed char*>(bytes.data()), 0, n);
  // Cuts the string to what was really read; a failed read gives an empty text.
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  bin.close();  // the next reader starts at the first byte again
  return bytes;
}

// The payload as text: a binary's bytes, an element's own text, or its
// child elements as name=value pairs.
std::string PayloadText(KelDOMElement element) {
  // Tested first, because a binary's content comes from its bytes and not from child nodes.
  if (element.getClassID() == kBinaryClass) return OneLine(BinaryText(KelBinary(element)));
  std::string out;
  KelDOMNodeList children = element.getChildNodes();
  for (int i = 0; children != nullptr && i < children.getLength(); ++i) {
    KelDOMNode c = children.item(i);
    // Node type 1 is an element in the DOM; text and other nodes are skipped.
    if (c == nullptr || c.getNodeType() != 1) continue;
    KelDOMElement child(c);
    if (!out.empty()) out += " ";
    // Recursion flattens nested elements: a child a with text 1 and a child b holding c with text
    // 2 give "a=1 b=c=2".
    out += Utf8(child.getNodeName()) + "=" + PayloadText(child);
  }
  // The element's own text counts only when it has no child elements.
  return out.empty() ? OneLine(Utf8(element.getString())) : out;
}

// Attaches the result code to the parameters as an error element. Success is answered in the same
// way, with code 0.
void Answer(KelDOMElement& params, uint32_t code) {
  params.setAttribute(KelString("xmlns:TVX"), KelString("tvx.dtd"));
  KelDOMElement error(params.set(KelString("TVX:XError")));
  // Written as a signed decimal: kBadParameter, 0xEB4ED006, appears as -347156474.
  error.setAttribute(KelString("TVX:ErrorCode"),
                     KelString(std::to_string(static_cast<int32_t>(code)).c_str()));
}

uint32_t Register(KelDOMElement& params) {
  KelDOMElement module = params.get(KelString("module"));
  std::string name = module == nullptr ? std::string() : Utf8(module.getString());
  // A missing module element and an empty name are refused alike, before anything is logged.
  if (name.empty()) return kBadParameter;
  tvlogger::AppendLine(tvlogger::TimeStamp() + " register " + OneLine(name));
  return 0;
}

uint32_t Start(KelDOMElement& params) {
  KelDOMElement id = params.get(KelString("logId"));
  // A missing logId is logged as 0 and is not an error.
  long logId = id == nullptr ? 0 : id.getInteger();
  int rc = tvlogger::AppendLine(tvlogger::TimeStamp() + " start " + std::to_string(logId));
  // The append result becomes the answer, so a log that cannot be written shows up as a nonzero
  // code.
  return static_cast<uint32_t>(rc);
}

// Builds one line from the whole copy. A logId of 5 and a child a with text x give the time stamp
// followed by " [5] a: x".
void LogMessage(KelDOMElement& status) {
  std::string logId = Utf8(status.getString(KelString("logId")));
  std::string line = tvlogger::TimeStamp() + " [" + OneLine(logId) + "]";
  KelDOMNodeList children = status.getChildNodes();
  for (int i = 0; children != nullptr && i < children.getLength(); ++i) {
    KelDOMNode c = children.item(i);
    if (c == nullptr || c.getNodeType() != 1) continue;
    KelDOMElement child(c);
    std::string name = Utf8(child.getNodeName());
    // Already written in the brackets at the start of the line.
    if (name == "logId") continue;
    line += " " + name + ": " + PayloadText(child);
  }
  tvlogger::AppendLine(line);
}

// Holds the actual event handling; LoggerDispatcher is the bridge that gets subscribed and
// forwards events here.
class LoggerRDispatcher : public KelObject {
 public:
  LoggerRDispatcher() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  int getClassID() const override { return KelNameToTag("loggerDispatcher"); }
  void eventHandler(KelEvent& event) override {
    std::string action = Utf8(event.getActionName());
    KelDOMElement params = event.getParameters();
    if (action == "logger.logmessage") {
      if (params != nullptr) LogMessage(params);  // a copy: nothing is answered
      return;
    }
    if (params == nullptr) {
      // The answer travels in the event's parameters, so an event that came without any gets an
      // empty element first. A "logger.register" of this kind is then answered with kBadParameter.
      params = KelDOMElement(getObject(kElementClass));
      if (params == nullptr) return;
      event.setParameters(params);
    }
    if (action == "logger.register") {
      Answer(params, Register(params));
    } else if (action == "logger.start") {
      Answer(params, Start(params));
    }
  }
};

// The bridge side of the pair: it is tied to the real object on construction and handles nothing
// itself.
class LoggerDispatcher : public KelObject {
 public:
  explicit LoggerDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
    KelBridgeCopyCtor(this, real);
  }
  unsigned long isBridge() const override { return 1; }
  int getClassID() const override { return KelNameToTag("loggerDispatcher"); }
  void eventHandler(KelEvent& event) override {
    if (KelObject* held = getRealKelObj()) held->eventHandler(event);
  }
};

// Both are set by loggerInit and are null before it and after StopDispatcher.
LoggerRDispatcher* g_real = nullptr;
LoggerDispatcher* g_bridge = nullptr;

// Walks a list that ends with a null pointer and ignores case. A null list offers nothing.
bool Offers(const char* const* versions, const char* version) {
  for (; versions != nullptr && *versions != nullptr; ++versions) {
    if (strcasecmp(*versions, version) == 0) return true;
  }
  return false;
}

KelDOMElement NewElement(KelDOMElement& maker, const char* name) {
  KelDOMElement e(maker.getObject(kElementClass));
  if (e != nullptr) e.setNodeName(KelString(name));
  return e;
}

// Registers the tool "logger" with its three methods; the registry handle,
// 0 when the manager gave none.
uint64_t RegisterTool() {
  KelEvent ev(KelGetObject(0x400e4, KelNameToTag("logger")));
  if (ev == nullptr) return 0;
  ev.setAction(KelString("kastrin.tulvane.tvtoolsmgr.registertvtool"));
  KelDOMElement doc(ev.getObject(kElementClass));
  if (doc == nullptr) return 0;
  doc.setNodeName(KelString("params"));
  doc.setAttribute(KelString("xmlns:TVR"), KelString("tvtoolsmgr.dtd"));
  doc.set(KelString("TVR:tvToolName"), KelString("logger"));
  doc.set(KelString("TVR:tvToolVersion"), KelString("1.0"));
  doc.set(KelString("TVR:tvToolDescription"), 0);
  const char* commands[] = {"register", "start", "logmessage"};
  // The index joins the two arrays: 0 pairs "logger.register" with the command "register". Both
  // need an entry for every i.
  for (int i = 0; i < 3; ++i) {
    KelDOMElement m = NewElement(doc, "TVR:tvToolEvent");
    m.setAttribute(KelString("TVR:Event"), KelString(kMethods[i]));
    m.setAttribute(KelString("TVR:Priority"), KelString("OFFLINE"));
    m.setAttribute(KelString("TVR:Task"), KelString("Internal"));
    m.setAttribute(KelString("TVR:Hidden"), KelString("true"));
    m.set(KelString("TVR:CommandName"), KelString(commands[i]));
    m.set(KelString("TVR:CommandFormat"), 0);
    m.set(KelString("TVR:Synopsis"), 0);
    m.set(KelString("TVR:DTD"), KelString("<!ELEMENT params ANY>"));
    doc.set(m);
  }
  ev.setParameters(doc);
  ev.publish();
  // Clears the thread's error state after publishing; success is judged only by the tool handle in
  // the reply.
  if (KelThread* t = KelProcess::getCurrThread(); t != nullptr && t->errorOK() == 0) t->clearErrors();
  // The reply comes back in the same event, so it is read only after publish.
  KelDOMElement reply = ev.getParameters();
  KelDOMElement handle = reply == nullptr ? KelDOMElement() : reply.get(KelString("TVR:ToolHandle"));
  return handle == nullptr ? 0 : static_cast<uint64_t>(handle.getLong());
}

// Unsubscribes first, so that the dispatcher no longer refers to the bridge when it is deleted,
// and deletes the bridge before the real object it forwards to. With both pointers reset, a second
// call finds nothing to do.
void StopDispatcher() {
  if (g_bridge != nullptr) KelProcess::getDispatcher().unsubscribe(*g_bridge);
  delete g_bridge;
  delete g_real;
  g_bridge = nullptr;
  g_real = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t loggerInit(
    Pmx_ModHandle_t*, const char* managerVersion, const char* const* offered,
    uint64_t* toolHandle) {
  // Either source is enough: "1.0" in the offered list, or a manager version of exactly "1.0".
  if (!Offers(offered, "1.0") && (managerVersion == nullptr || std::strcmp(managerVersion, "1.0") != 0))
    return TVTOOL_INIT_VERSION_REFUSED;
  if (toolHandle == nullptr) return TVTOOL_INIT_START_FAILED;
  *toolHandle = RegisterTool();
  // Handle 0 means failure. No dispatcher object exists yet, so there is none to remove.
  if (*toolHandle == 0) return TVTOOL_INIT_REGISTER_FAILED;
  g_real = new LoggerRDispatcher();
  g_bridge = new LoggerDispatcher(*g_real);
  g_bridge->setService(KelNameToTag("logger"));
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  // One filter per method name, all on the same bridge; eventHandler tells them apart by the
  // action name.
  for (const char* method : kMethods) {
    KelEvent filter(g_bridge->getObject(0x400e4));
    if (filter == nullptr) {
      // Also drops the subscriptions made in earlier passes of the loop.
      StopDispatcher();
      return TVTOOL_INIT_START_FAILED;
    }
    filter.set(KelString(method));
    dispatcher.subscribe(*g_bridge, filter);
  }
  return TVTOOL_INIT_OK;
}

// Works after a failed loggerInit as well, since the pointers are then null.
extern "C" __attribute__((visibility("default"))) int32_t loggerDestroy(void) {
  StopDispatcher();
  return 0;
}
