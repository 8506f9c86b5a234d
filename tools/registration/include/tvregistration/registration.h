// The tool-side registration classes. A tool plug-in describes itself to the
// tools manager with one registration document: the tool's name, version and
// description, and per method its priority, task, command name, usage texts,
// parameter DTD, command options and replies. Tool, ToolEvent, CommandOption
// and ResponseInfo each hold one element of that document; Tool::registerMe
// publishes it and returns the handle that the manager issues.
//
// Every tool builds these classes in. The only thing that differs per tool is
// the owner name under which the registration event is published ("mendrel"
// for the repair tool), given to Tool's constructor.
//
// Copying a wrapper shares its element; deleting a wrapper after adding it to
// its parent is safe, because the parent holds the child. A null text skips
// its child or attribute; an element that could not be made stays empty and
// writes into it do nothing. One document is built on one thread.
#pragma once

#include <cstdint>
#include <string>

#include "kel/kel.h"

namespace tvreg {

class CommandOption;
class ResponseInfo;

class ToolEvent {
 public:
  // "TVR:tvToolEvent" with the attributes that are not null, "TVR:CommandName"
  // when not null, then "TVR:CommandFormat" and "TVR:Synopsis".
  ToolEvent(const char* event, const char* priority, const char* task, const char* commandName,
            int formatID, int synopsisID);
  void setDTD(const char* dtd);
  void setAdvanced();
  void addOption(const CommandOption* option);
  void addResponse(const ResponseInfo* response);
  KelDOMElement getDOMElement() const { return element_; }

 private:
  KelDOMElement element_;
};

class CommandOption {
 public:
  // kind: "Novalue", "Optional" or "Mandatory" (null: no "TVR:Type").
  CommandOption(char flag, const char* kind, int descriptionID, const char* dtdItem);
  void setDefaultValue(const char* value);
  void setXorGroup(const char* group);
  void setAdvanced();
  // Written at the index equal to the count of dependants added before it.
  void addDependant(char flag);
  void setHelpID(int helpID);
  KelDOMElement getDOMElement() const { return element_; }

 private:
  KelDOMElement element_;
  int dependants_ = 0;
};

class ResponseInfo {
 public:
  explicit ResponseInfo(const char* progressMethod);
  // A null name neither writes nor counts.
  void addElement(const char* displayElement);
  KelDOMElement getDOMElement() const { return element_; }

 private:
  KelDOMElement element_;
  int elements_ = 0;
};

class Tool {
 public:
  // owner: the name whose tag owns the registration event. name and version
  // are skipped when null.
  Tool(const char* owner, const char* name, const char* version, int descriptionID);
  void addEvent(const ToolEvent* event);
  // Publishes "kastrin.tulvane.tvtoolsmgr.registertvtool"; the manager's
  // "TVR:ToolHandle", 0 when it is missing or on any failure.
  uint64_t registerMe();
  KelDOMElement getDOMElement() const { return element_; }

 private:
  std::string owner_;
  KelDOMElement element_;
};

}  // namespace tvreg
