/*
 * Turns a registration document into registry records and stops at the first item that breaks a
 * rule. registertvTool fills a new record before it takes the registry lock, while
 * registertvToolEvents holds the lock throughout because it edits a record already in the
 * registry. Both go through registerEvents, which passes each method element to ReadMethod, and
 * from there its parts go to ReadOption and ReadResponse. A method joins its tool before its
 * options and responses are read, so a later failure leaves it there with the parts completed so
 * far.
 */
#include "registry/document.h"

#include <optional>
#include <string>

#include "core/kelutil.h"
#include "tulvanemgr/codes.h"

namespace {

constexpr uint32_t kBad = tvmgr::kBadDocument;
constexpr size_t kMaxPriorityLength = 9;
constexpr size_t kMaxTaskLength = 99;

// Characters in UTF-8 text (continuation bytes not counted).
size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // The two bytes C3 A9 of é count once: C3 & C0 is C0, but A9 & C0 is 80.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A required text child: present and not empty.
std::optional<std::string> RequiredText(KelDOMElement& parent, const char* name) {
  std::optional<std::string> t = ChildText(parent, name);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// A required integer child.
std::optional<int32_t> RequiredInt(KelDOMElement& parent, const char* name) {
  std::optional<std::string> t = RequiredText(parent, name);
  if (!t) return std::nullopt;
  return ParseInt32(*t);
}

// One ASCII character, the only form an option letter can take.
std::optional<char> Letter(const std::optional<std::string>& text) {
  // A non-ASCII character takes at least two bytes in UTF-8, so the size test already refuses it;
  // the last test catches a single stray high byte.
  if (!text || text->size() != 1 || static_cast<unsigned char>((*text)[0]) >= 0x80)
    return std::nullopt;
  return (*text)[0];
}

// The match is exact: an absent attribute, "TRUE" and "1" all read as false and are not reported
// as errors.
bool FlagSet(KelDOMElement& element, const char* name) {
  std::optional<std::string> v = AttrText(element, name);
  return v && *v == "true";
}

// Works on a local option and moves it to the output only at the end, so a failed read leaves *out
// as it was.
uint32_t ReadOption(KelDOMElement& el, CommandOption* out) {
  CommandOption o;
  std::optional<char> flag = Letter(ChildText(el, "TVR:Flag"));
  if (!flag) return kBad;
  o.flag = *flag;
  std::optional<std::string> type = AttrText(el, "TVR:Type");
  if (!type) return kBad;
  if (*type == "Mandatory") {
    o.type = Mandatory;
  } else if (*type == "Optional") {
    o.type = Optional;
  } else if (*type == "Novalue") {
    o.type = Novalue;
  } else {
    return kBad;
  }
  std::optional<int32_t> description = RequiredInt(el, "TVR:Description");
  if (!description) return kBad;
  o.descriptionID = *description;
  std::optional<std::string> item = RequiredText(el, "TVR:DTDItem");
  if (!item) return kBad;
  o.dtdItem = *item;

  // Neither the default nor the XOR group is required, and their text is not checked, so leaving
  // them out does not fail the option.
  o.defaultValue = ChildText(el, "TVR:Default");
  o.advanced = FlagSet(el, "TVR:Advanced");
  o.hidden = FlagSet(el, "TVR:Hidden");
  o.xorGroup = ChildText(el, "TVR:XORGroup");
  KelDOMNodeList dependants = el.getElementsByTagName(KelString("TVR:Dependant"));
  for (int i = 0; i < dependants.getLength(); ++i) {
    KelDOMElement d(dependants.item(i));
    std::optional<char> letter = Letter(Utf8(d.getString()));
    if (!letter) return kBad;
    o.dependants.push_back(dependantCommand{*letter});
  }
  // Help may be left out, but text that is present has to parse as an integer, or the whole option
  // is refused.
  if (ChildText(el, "TVR:Help")) {
    std::optional<int32_t> help = RequiredInt(el, "TVR:Help");
    if (!help) return kBad;
    o.helpID = *help;
  }
  *out = std::move(o);
  return 0;
}

// Reads one response into the method. The response joins the method before
// its display names are checked, so a bad name leaves it without names.
uint32_t ReadResponse(KelDOMElement& el, ToolEvent& method) {
  ResponseInfo r;
  // The event name is optional, yet an element that is present with empty text is an error and not
  // the same as a missing one.
  if (el.get(KelString("TVR:Event")) != nullptr) {
    std::optional<std::string> event = RequiredText(el, "TVR:Event");
    if (!event) return kBad;
    r.eventName = *event;
  }
  method.responses.push_back(std::move(r));
  // From here on the stored response must be used, because r has been moved from.
  ResponseInfo& added = method.responses.back();
  KelDOMNodeList names = el.getElementsByTagName(KelString("TVR:DisplayElement"));
  // Tested before the loop, so a list that is too long adds no names at all instead of the first
  // few.
  if (static_cast<size_t>(names.getLength()) > ResponseInfo::kMaxDisplayElements) return kBad;
  for (int i = 0; i < names.getLength(); ++i) {
    KelDOMElement n(names.item(i));
    std::string text = Utf8(n.getString());
    if (text.empty()) return kBad;
    added.addDisplayElement(std::move(text));
  }
  return 0;
}

uint32_t ReadMethod(KelDOMElement& el, Tool& tool) {
  std::optional<std::string> name = AttrText(el, "TVR:Event");
  if (!name || name->empty()) return kBad;
  std::optional<std::string> priority = AttrText(el, "TVR:Priority");
  if (!priority || CharCount(*priority) > kMaxPriorityLength) return kBad;
  int32_t priorityValue;
  if (*priority == "ONLINE") {
    priorityValue = kPriorityOnline;
  } else if (*priority == "OFFLINE") {
    priorityValue = kPriorityOffline;
  } else {
    return kBad;
  }
  std::optional<std::string> task = AttrText(el, "TVR:Task");
  // The task may be missing. The limit is in characters, so 99 two-byte letters pass although they
  // take 198 bytes.
  if (task && CharCount(*task) > kMaxTaskLength) return kBad;
  std::optional<std::string> commandName = RequiredText(el, "TVR:CommandName");
  if (!commandName) return kBad;
  std::optional<int32_t> format = RequiredInt(el, "TVR:CommandFormat");
  if (!format) return kBad;
  std::optional<int32_t> synopsis = RequiredInt(el, "TVR:Synopsis");
  if (!synopsis) return kBad;
  std::optional<std::string> dtd = RequiredText(el, "TVR:DTD");
  if (!dtd) return kBad;

  // The method's own required items have all been read by now, so a fault in one of them leaves
  // the tool and any method of the same name untouched.
  auto method = std::make_unique<ToolEvent>();
  method->name = *name;
  method->priority = priorityValue;
  method->task = task;
  method->commandName = commandName;
  method->commandFormatID = *format;
  method->synopsisID = *synopsis;
  method->dtd = dtd;
  method->advanced = FlagSet(el, "TVR:Advanced");
  method->hidden = FlagSet(el, "TVR:Hidden");

  // Removing first keeps one method per whole name, and within one document the later element
  // wins. The old method is gone before the options are read, so a bad option does not bring it
  // back.
  if (ToolEvent* same = tool.searchEventByName(*name, Match::Whole)) tool.removeEvent(same);
  // Taken before the move, which leaves the pointer null; moving a unique_ptr does not relocate
  // the object it owns.
  ToolEvent& added = *method;
  tool.addEvent(std::move(method));

  KelDOMNodeList options = el.getElementsByTagName(KelString("TVR:CommandOption"));
  for (int i = 0; i < options.getLength(); ++i) {
    KelDOMElement o(options.item(i));
    CommandOption option;
    if (uint32_t rc = ReadOption(o, &option); rc != 0) return rc;
    added.options.push_back(std::move(option));
  }
  KelDOMNodeList responses = el.getElementsByTagName(KelString("TVR:ResponseInfo"));
  for (int i = 0; i < responses.getLength(); ++i) {
    KelDOMElement r(responses.item(i));
    if (uint32_t rc = ReadResponse(r, added); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

uint32_t registerEvents(Tool& tool, KelDOMElement& document) {
  // A null document counts as nothing to do, whereas one without a single method element is
  // refused below. For a tool already in the registry the caller must hold the registry lock.
  if (document == nullptr) return 0;
  KelDOMNodeList events = document.getElementsByTagName(KelString("TVR:tvToolEvent"));
  if (events.getLength() == 0) return kBad;
  for (int i = 0; i < events.getLength(); ++i) {
    KelDOMElement e(events.item(i));
    if (uint32_t rc = ReadMethod(e, tool); rc != 0) return rc;
  }
  return 0;
}

uint32_t registertvTool(KelDOMElement& document, uint64_t* handle) {
  *handle = 0;
  std::optional<std::string> name = RequiredText(document, "TVR:tvToolName");
  std::optional<std::string> version = RequiredText(document, "TVR:tvToolVersion");
  std::optional<int32_t> description = RequiredInt(document, "TVR:tvToolDescription");
  if (!name || !version || !description) return kBad;

  auto tool = std::make_unique<Tool>(*name, *version, *description);
  // The code is kept and not returned at once: the record is registered even when a method is
  // faulty, and the failure is reported after that.
  uint32_t read = registerEvents(*tool, document);  // not yet visible: no lock

  // Held until return, so that the search, the removal and the addition are one step for other
  // holders of the lock.
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
  if (Tool* same = registry->searchToolByName(*name, Match::Whole)) {
    // A loaded plug-in owns that record: dropping it would lose the module
    // that its unload must destroy, and leave the plug-in running unknown.
    if (same->moduleName()) return kBad;
    registry->removeTool(same);
  }
  Tool* added = registry->addTool(std::move(tool));
  if (read != 0) return read;
  *handle = added->handle();
  return 0;
}

uint32_t registertvToolEvents(const std::string& toolName, KelDOMElement& document) {
  // Locked before the search and until reading ends, because the tool pointer is only good while
  // no other thread can remove the record.
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
  Tool* tool = registry->searchToolByName(toolName, Match::Prefix);
  if (tool == nullptr) return tvmgr::kNoSuchTool;
  return registerEvents(*tool, document);
}
