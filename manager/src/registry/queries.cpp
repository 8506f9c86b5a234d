// The tools manager's queries: registered and available tools, a tool's
// methods with their texts, and the priority and task of a method.
#include <optional>
#include <string>
#include <vector>

#include "core/kelutil.h"
#include "core/methods.h"
#include "kelobj/kept_name.h"
#include "loader/loader.h"
#include "registry/lang_texts.h"
#include "registry/registry.h"
#include "tulvanemgr/codes.h"
#include "webspine/webspine.h"

namespace {

using Result = LangTexts::Result;

// Names that the tool listing, the manager's most asked query, needs on every
// request: made once.
constexpr char kToolName[] = "TVR:tvTool";
constexpr char kConnection[] = "Connection";
constexpr char kNamesOnly[] = "TVR:NamesOnly";

const char* PriorityText(int32_t priority) { return priority == 1 ? "OFFLINE" : "ONLINE"; }

const char* TypeText(int32_t type) {
  if (type == Mandatory) return "Mandatory";
  if (type == Optional) return "Optional";
  return "Novalue";
}

KelDOMElement NewElement(KelDOMElement& maker, const char* name) {
  KelDOMElement e(maker.getObject(0x40010));
  if (e != nullptr) e.setNodeName(KelString(name));
  return e;
}

// Keeps the outcome of a text step: the last failure's code wins.
void Note(const Result& r, uint32_t* code) {
  if (r.code != 0) *code = r.code;
}

Result WriteOption(const CommandOption& o, LangTexts& texts, KelDOMElement& method,
                   uint32_t* code) {
  KelDOMElement el = NewElement(method, "TVR:CommandOption");
  if (el == nullptr) return {tvmgr::kNoObject, true};
  el.setAttribute(KelString("TVR:Type"), KelString(TypeText(o.type)));
  el.set(KelString("TVR:Flag"), Str(std::string(1, o.flag)));
  if (texts.isOpen() && o.descriptionID != 0) {
    Result r = texts.fetch(o.descriptionID, el, "TVR:Description");
    if (r.fatal) return r;
    Note(r, code);
  } else {
    el.set(KelString("TVR:Description"), KelString("no message"));
  }
  el.set(KelString("TVR:DTDItem"), Str(o.dtdItem));
  if (o.defaultValue) el.set(KelString("TVR:Default"), Str(*o.defaultValue));
  if (o.advanced) el.setAttribute(KelString("TVR:Advanced"), KelString("true"));
  if (o.hidden) el.setAttribute(KelString("TVR:Hidden"), KelString("true"));
  if (o.xorGroup) el.set(KelString("TVR:XORGroup"), Str(*o.xorGroup));
  int index = 0;
  for (const dependantCommand& d : o.dependants)
    el.set(KelString("TVR:Dependant"), Str(std::string(1, d.letter)), index++);
  if (texts.isOpen() && o.helpID != 0) {
    Result r = texts.fetch(o.helpID, el, "TVR:Help");
    if (r.fatal) return r;
    Note(r, code);
  }
  method.set(el);
  return {};
}

Result WriteMethod(const ToolEvent& e, LangTexts& texts, KelDOMElement& target, uint32_t* code) {
  KelDOMElement el = NewElement(target, "TVR:tvToolEvent");
  if (el == nullptr) return {tvmgr::kNoObject, true};
  el.setAttribute(KelString("TVR:Event"), Str(e.name));
  el.setAttribute(KelString("TVR:Priority"), KelString(PriorityText(e.priority)));
  el.setAttribute(KelString("TVR:Task"), Str(e.task.value_or("")));
  if (e.dtd) el.set(KelString("TVR:DTD"), Str(*e.dtd));
  if (e.commandName) el.set(KelString("TVR:CommandName"), Str(*e.commandName));
  if (texts.isOpen() && e.commandFormatID != 0) {
    Result r = texts.fetch(e.commandFormatID, el, "TVR:CommandFormat");
    if (r.fatal) return r;
    Note(r, code);
  }
  if (texts.isOpen() && e.synopsisID != 0) {
    Result r = texts.fetch(e.synopsisID, el, "TVR:Synopsis");
    if (r.fatal) return r;
    Note(r, code);
  } else {
    el.set(KelString("TVR:Synopsis"), KelString("no message"));
  }
  if (e.advanced) el.setAttribute(KelString("TVR:Advanced"), KelString("true"));
  if (e.hidden) el.setAttribute(KelString("TVR:Hidden"), KelString("true"));
  for (const CommandOption& o : e.options) {
    Result r = WriteOption(o, texts, el, code);
    if (r.fatal) return r;
  }
  for (const ResponseInfo& resp : e.responses) {
    KelDOMElement rel = NewElement(el, "TVR:ResponseInfo");
    if (rel == nullptr) return {tvmgr::kNoObject, true};
    if (resp.eventName) rel.set(KelString("TVR:Event"), Str(*resp.eventName));
    int index = 0;
    for (const std::string& d : resp.displayElements)
      rel.set(KelString("TVR:DisplayElement"), Str(d), index++);
    el.set(rel);
  }
  target.set(el);
  return {};
}

// What a full listing shows of a tool, copied under the registry lock: the
// texts are then looked up without it (the language manager reads its
// catalogues from disk), so no other client's registry call waits for them.
struct ToolCopy {
  std::string name, version;
  int32_t descriptionID = 0;
  std::string moduleName;
  std::vector<ToolEvent> events;
};

ToolCopy CopyOf(const Tool& tool) {
  ToolCopy copy{tool.name(), tool.version(), tool.descriptionID(),
                tool.moduleName().value_or(""), {}};
  copy.events.reserve(tool.events().size());
  for (const auto& e : tool.events()) copy.events.push_back(*e);
  return copy;
}

// The full listings read the disk (the tools directory, the language
// manager's catalogues): on the HTTP stack's listener thread they leave it
// before anything else, and run again on a thread of their own. The answer
// given here is dropped.
bool LeftTheListener() { return WS_LeaveListener() == WS_WAIT_AGAIN; }

// Tool::listEvents, full form: the tool's methods with their texts into
// target. The caller holds no lock.
uint32_t listEvents(const ToolCopy& tool, int32_t connection, KelDOMElement& target) {
  uint32_t code = 0;
  LangTexts texts;
  Result opened = texts.open(connection, tool.moduleName);
  if (opened.fatal) return opened.code;
  Note(opened, &code);
  for (const ToolEvent& e : tool.events) {
    Result r = WriteMethod(e, texts, target, &code);
    if (r.fatal) return r.code;
  }
  if (texts.isOpen()) {
    Result closed = texts.close();
    if (closed.fatal) return closed.code;
  }
  return code;
}

// The names are copied under the lock and written after it: every request
// thread takes this lock, and writing the reply needs no registry.
uint32_t listToolNames(KelDOMElement& reply) {
  std::vector<std::string> names;
  {
    RegistryLock lock;
    TVT* registry = ToolsMgrRegistry();
    if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
    names.reserve(registry->tools().size());
    for (const auto& tool : registry->tools()) names.push_back(tool->name());
  }
  int index = 0;
  for (const std::string& name : names) reply.set(KelKeptName<kToolName>(), Str(name), index++);
  return 0;
}

uint32_t listRegisteredtvTools(int32_t connection, bool namesOnly, KelDOMElement& reply) {
  if (namesOnly) return listToolNames(reply);
  std::vector<ToolCopy> tools;
  {
    RegistryLock lock;
    TVT* registry = ToolsMgrRegistry();
    if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
    tools.reserve(registry->tools().size());
    for (const auto& tool : registry->tools()) tools.push_back(CopyOf(*tool));
  }
  for (const ToolCopy& tool : tools) {
    KelDOMElement el = NewElement(reply, "TVR:tvTool");
    if (el == nullptr) return tvmgr::kNoObject;
    el.set(KelString("TVR:tvToolName"), Str(tool.name));
    el.set(KelString("TVR:tvToolVersion"), Str(tool.version));
    if (tool.descriptionID != 0) {
      LangTexts texts;  // each tool starts without a session
      Result r = texts.open(connection, tool.moduleName);
      if (r.fatal) return r.code;
      r = texts.fetch(tool.descriptionID, el, "TVR:tvToolDescription");
      if (r.fatal) return r.code;
      r = texts.close();
      if (r.fatal) return r.code;
    } else {
      el.set(KelString("TVR:tvToolDescription"), KelString("no message"));
    }
    listEvents(tool, connection, el);
    reply.set(el);
  }
  return 0;
}

std::optional<std::string> RequiredParam(MgrRequest& req, const char* name) {
  std::optional<std::string> v = ChildText(req.params, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// "Connection" and "TVR:NamesOnly" as the listings need them.
bool ListingParams(MgrRequest& req, int32_t* connection, bool* namesOnly) {
  KelDOMElement c = req.params.get(KelKeptName<kConnection>());
  KelDOMElement n = req.params.get(KelKeptName<kNamesOnly>());
  if (c == nullptr || n == nullptr) return false;
  if (Utf8(c.getString()).empty() || Utf8(n.getString()).empty()) return false;
  *connection = static_cast<int32_t>(c.getInteger());
  *namesOnly = n.getBool() != 0;
  return true;
}

// The method that a priority or task question is about: registered tools
// first, then the manager's own methods. Caller holds the lock.
const ToolEvent* FindMethod(const TVT& registry, const std::string& name) {
  if (const ToolEvent* e = registry.searchEventByName(name, Match::Whole)) return e;
  return registry.searchTulvaneEventByName(name, Match::Whole);
}

// The stems of the tools directory's plug-in files, in directory order.
// Reads no registry.
uint32_t listAvailabletvTools(KelDOMElement& reply) {
  std::string dir;
  ToolsDirectory(&dir);  // when it fails the listing of "" fails with its own code
  std::vector<std::string> files;
  if (uint32_t rc = listFilesInDir(dir, "*.so", &files); rc != 0) return rc;
  int index = 0;
  for (const std::string& f : files)
    reply.set(KelString("TVR:tvTool"), Str(FileStem(f)), index++);
  return 0;
}

// Whether the registry's name search finds a tool; none when the registry
// cannot be read.
std::optional<bool> istvToolRegistered(const std::string& name) {
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return std::nullopt;
  return registry->searchToolByName(name, Match::Prefix) != nullptr;
}

// The methods of the tool that the name search finds, into reply:
// 0xEB4ED00A when there is none.
uint32_t listtvToolEvents(const std::string& name, int32_t connection, bool namesOnly,
                          KelDOMElement& reply) {
  std::vector<std::string> names;
  std::optional<ToolCopy> copy;
  {
    RegistryLock lock;
    TVT* registry = ToolsMgrRegistry();
    if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
    Tool* tool = registry->searchToolByName(name, Match::Prefix);
    if (tool == nullptr) return tvmgr::kNoSuchTool;
    if (!namesOnly) {
      copy = CopyOf(*tool);
    } else {
      for (const auto& e : tool->events()) names.push_back(e->name);
    }
  }
  if (copy) return listEvents(*copy, connection, reply);
  // As for the tool listing: the names leave the lock before the reply is written.
  int index = 0;
  for (const std::string& n : names) reply.set(KelString("TVR:tvToolEvent"), Str(n), index++);
  return 0;
}

// Hands the method named `name` to `read` under the registry lock: 0, or
// 0xEB4ED00B when no method has the name.
template <typename Read>
uint32_t ReadMethod(const std::string& name, Read read) {
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
  const ToolEvent* e = FindMethod(*registry, name);
  if (e == nullptr) return tvmgr::kNoSuchEvent;
  read(*e);
  return 0;
}

// "ONLINE" or "OFFLINE" for the method; 0xEB4ED00B when no method has the name.
uint32_t getEventPriority(const std::string& name, const char** priority) {
  return ReadMethod(name, [&](const ToolEvent& e) { *priority = PriorityText(e.priority); });
}

// The method's task name, empty when it has none; 0xEB4ED00B when no method
// has the name.
uint32_t getEventTask(const std::string& name, std::string* task) {
  return ReadMethod(name, [&](const ToolEvent& e) { *task = e.task.value_or(""); });
}

}  // namespace

uint32_t TM_listavailabletvtools(MgrRequest& req) {
  if (LeftTheListener()) return 0;
  return listAvailabletvTools(req.params);
}

uint32_t TM_listregisteredtvtools(MgrRequest& req) {
  int32_t connection = -1;
  bool namesOnly = false;
  if (!ListingParams(req, &connection, &namesOnly)) return tvmgr::kBadDocument;
  if (!namesOnly && LeftTheListener()) return 0;
  return listRegisteredtvTools(connection, namesOnly, req.params);
}

uint32_t TM_istvtoolregistered(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:tvToolName");
  if (!name) return tvmgr::kBadDocument;
  std::optional<bool> found = istvToolRegistered(*name);
  if (!found) return tvmgr::kNoMemory;
  req.params.setBool(KelString("TVR:Registered"), *found ? 1 : 0);
  return 0;
}

uint32_t TM_listtvtoolevents(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:tvToolName");
  int32_t connection = -1;
  bool namesOnly = false;
  if (!name || !ListingParams(req, &connection, &namesOnly)) return tvmgr::kBadDocument;
  if (!namesOnly && LeftTheListener()) return 0;
  return listtvToolEvents(*name, connection, namesOnly, req.params);
}

uint32_t TM_geteventpriority(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:EventName");
  if (!name) return tvmgr::kBadDocument;
  const char* priority = nullptr;
  if (uint32_t rc = getEventPriority(*name, &priority); rc != 0) return rc;
  req.params.set(KelString("TVR:Priority"), KelString(priority));
  return 0;
}

uint32_t TM_geteventtask(MgrRequest& req) {
  std::optional<std::string> name = RequiredParam(req, "TVR:EventName");
  if (!name) return tvmgr::kBadDocument;
  std::string task;
  if (uint32_t rc = getEventTask(*name, &task); rc != 0) return rc;
  req.params.set(KelString("TVR:Task"), Str(task));
  return 0;
}
