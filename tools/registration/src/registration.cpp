/*
 * Builds the XML description of a tool and publishes it to register the tool. Each class wraps one
 * element that its constructor and setters fill; options and responses are appended to an event,
 * events to the tool, and registerMe sends the tool's element as an event's parameters. The small
 * helpers pass over null elements, so one that could not be made is simply absent from the
 * description, or gives a zero handle when it is the tool's own.
 */
#include "tvregistration/registration.h"

#include <string>

namespace tvreg {

namespace {

constexpr int kClassElement = 0x40010;
constexpr int kClassEvent = 0x400e4;

KelDOMElement MakeElement(const char* name) {
  KelDOMElement element(KelFactory::getObjectStatic(kClassElement, 0));
  if (element != nullptr) element.setNodeName(KelString(name));
  return element;
}

void SetText(KelDOMElement& element, const char* child, const char* text) {
  // A null text leaves the child out altogether, so callers can hand over optional table fields
  // unchecked.
  if (element != nullptr && text != nullptr) element.set(KelString(child), KelString(text));
}

// Unlike SetText this has no value that means absent: 0 is written too. A caller that wants the
// child left out must not call it.
void SetInt(KelDOMElement& element, const char* child, int value) {
  if (element != nullptr) element.set(KelString(child), value);
}

void SetAttribute(KelDOMElement& element, const char* name, const char* value) {
  if (element != nullptr && value != nullptr) element.setAttribute(KelString(name), KelString(value));
}

void Append(KelDOMElement& parent, KelDOMElement child) {
  if (parent != nullptr && child != nullptr) parent.set(child);
}

}  // namespace

ToolEvent::ToolEvent(const char* event, const char* priority, const char* task,
                     const char* commandName, int formatID, int synopsisID)
    : element_(MakeElement("TVR:tvToolEvent")) {
  SetAttribute(element_, "TVR:Event", event);
  SetAttribute(element_, "TVR:Priority", priority);
  SetAttribute(element_, "TVR:Task", task);
  SetText(element_, "TVR:CommandName", commandName);
  SetInt(element_, "TVR:CommandFormat", formatID);
  SetInt(element_, "TVR:Synopsis", synopsisID);
}

void ToolEvent::setDTD(const char* dtd) { SetText(element_, "TVR:DTD", dtd); }

void ToolEvent::setAdvanced() { SetAttribute(element_, "TVR:Advanced", "true"); }

void ToolEvent::addOption(const CommandOption* option) {
  if (option != nullptr) Append(element_, option->getDOMElement());
}

void ToolEvent::addResponse(const ResponseInfo* response) {
  if (response != nullptr) Append(element_, response->getDOMElement());
}

CommandOption::CommandOption(char flag, const char* kind, int descriptionID, const char* dtdItem)
    : element_(MakeElement("TVR:CommandOption")) {
  // The single flag needs a terminator before it can be passed as a string.
  const char letter[2] = {flag, '\0'};
  SetText(element_, "TVR:Flag", letter);
  SetAttribute(element_, "TVR:Type", kind);
  SetInt(element_, "TVR:Description", descriptionID);
  SetText(element_, "TVR:DTDItem", dtdItem);
}

void CommandOption::setDefaultValue(const char* value) { SetText(element_, "TVR:Default", value); }

void CommandOption::setXorGroup(const char* group) { SetText(element_, "TVR:XORGroup", group); }

void CommandOption::setAdvanced() { SetAttribute(element_, "TVR:Advanced", "true"); }

// dependants_ is the index of the next TVR:Dependant child: for flags 'a' and 'b' the first call
// sets number 0 and the second number 1. Without the index both calls would name the same child.
void CommandOption::addDependant(char flag) {
  const char letter[2] = {flag, '\0'};
  if (element_ != nullptr) {
    element_.set(KelString("TVR:Dependant"), KelString(letter), dependants_);
  }
  ++dependants_;
}

void CommandOption::setHelpID(int helpID) { SetInt(element_, "TVR:Help", helpID); }

ResponseInfo::ResponseInfo(const char* progressMethod) : element_(MakeElement("TVR:ResponseInfo")) {
  SetText(element_, "TVR:Event", progressMethod);
}

void ResponseInfo::addElement(const char* displayElement) {
  // Returning here keeps elements_ unchanged, so a null name leaves no gap in the child indexes.
  if (displayElement == nullptr) return;
  if (element_ != nullptr) {
    element_.set(KelString("TVR:DisplayElement"), KelString(displayElement), elements_);
  }
  ++elements_;
}

// The owner is kept as a string because registerMe needs it later, for the event's tag and the log
// line. A null owner becomes empty, since a std::string must not be built from a null pointer.
Tool::Tool(const char* owner, const char* name, const char* version, int descriptionID)
    : owner_(owner != nullptr ? owner : ""), element_(MakeElement("params")) {
  SetAttribute(element_, "xmlns:TVR", "tvtoolsmgr.dtd");
  SetText(element_, "TVR:tvToolName", name);
  SetText(element_, "TVR:tvToolVersion", version);
  SetInt(element_, "TVR:tvToolDescription", descriptionID);
}

void Tool::addEvent(const ToolEvent* event) {
  if (event != nullptr) Append(element_, event->getDOMElement());
}

// Returns the manager's handle, or 0 when the event, the tool's element, the reply or the handle
// item is missing, or on an exception. Callers need only test for 0.
uint64_t Tool::registerMe() {
  try {
    KelEvent event(KelGetObject(kClassEvent, KelNameToTag(owner_.c_str())));
    if (event == nullptr || element_ == nullptr) return 0;
    event.setAction(KelString("kastrin.tulvane.tvtoolsmgr.registertvtool"));
    event.setParameters(element_);
    event.publish();
    KelThread* thread = KelProcess::getCurrThread();
    if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
    // After publish the event's parameters are read as the reply, so this must not move ahead of
    // it.
    KelDOMElement reply = event.getParameters();
    if (reply == nullptr) return 0;
    KelDOMElement handle = reply.get(KelString("TVR:ToolHandle"));
    if (handle == nullptr) return 0;
    // Only 0 means failure; a negative long turns into a large unsigned handle and counts as
    // registered.
    uint64_t value = static_cast<uint64_t>(handle.getLong());
    if (value != 0) {
      std::string line = owner_ + " successfully registered to the tvTools Manager.";
      KelProcess::logDebugString(line.c_str());
    }
    return value;
  } catch (...) {
    // Out of memory inside the object library: the registration failed.
    return 0;
  }
}

}  // namespace tvreg
