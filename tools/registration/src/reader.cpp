/*
 * Checks the items of a request against the names its method registers, and answers with a refusal
 * when one is unknown. The action name picks the table row, the row gives its DTD text, and the
 * names are read back out of that text and joined by those of the row's options. The first unknown
 * element decides. Since the answer travels in the request's own parameters, the method's items
 * are removed before the error element is filled in.
 */
#include "tvregistration/reader.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelobj/utf8.h"
#include "tvregistration/plugin.h"
#include "tvregistration/refusal.h"

namespace tvreg {

namespace {

constexpr int kElementNode = 1;
constexpr char kConnectionItem[] = "Connection";

// The names a DTD text declares ("<!ELEMENT name ..."), "params" left out.
void AddDeclared(const std::string& dtd, std::vector<std::string>* names) {
  static constexpr char kDeclaration[] = "<!ELEMENT";
  for (size_t at = dtd.find(kDeclaration); at != std::string::npos;
       at = dtd.find(kDeclaration, at + 1)) {
    // The subtraction takes off the literal's NUL, so begin is 9 past the match. For a declaration
    // of P:a followed by " (#PCDATA)", begin stops on P and end on the space, which yields "P:a".
    size_t begin = at + sizeof kDeclaration - 1;
    while (begin < dtd.size() && (dtd[begin] == ' ' || dtd[begin] == '\t')) ++begin;
    size_t end = begin;
    while (end < dtd.size() && dtd[end] != ' ' && dtd[end] != '\t' && dtd[end] != '>' &&
           dtd[end] != '(') {
      ++end;
    }
    std::string name = dtd.substr(begin, end - begin);
    if (!name.empty() && name != "params") names->push_back(std::move(name));
  }
}

std::string DtdOf(const ToolTable& table, const EventRow& row) {
  // A literal wins over typed items, and typed items win over plain content.
  if (row.dtdLiteral != nullptr) return row.dtdLiteral;
  if (!row.dtdItems.empty()) return BuildTypedDTD(table.elementPrefix, row.dtdItems, row.itemSeparator);
  return BuildDTD(table.elementPrefix, row.dtdContent, row.dtdOrder);
}

}  // namespace

const EventRow* EventRowOf(const ToolTable& table, const char* action) {
  if (action == nullptr || table.methodPrefix == nullptr) return nullptr;
  const size_t length = std::strlen(table.methodPrefix);
  // After the prefix the rest must equal a row's method in full: with prefix "a.b." the action
  // "a.b.run" finds the row "run", but "a.b.run2" does not.
  if (std::strncmp(action, table.methodPrefix, length) != 0) return nullptr;
  for (const EventRow& row : table.events) {
    if (std::strcmp(action + length, row.method) == 0) return &row;
  }
  return nullptr;
}

std::vector<std::string> RegisteredItems(const ToolTable& table, const EventRow& row) {
  std::vector<std::string> names;
  AddDeclared(DtdOf(table, row), &names);
  const std::string prefix = table.elementPrefix != nullptr ? table.elementPrefix : "";
  for (const OptionRow& option : row.options) {
    if (option.element != nullptr) names.push_back(prefix + option.element);
  }
  return names;
}

// Returns the first element name that is not registered, compared with case. An empty result means
// there is nothing to refuse, and null parameters or an exception give the same result.
std::string UnregisteredItem(KelDOMElement& params, const std::vector<std::string>& registered) {
  try {
    if (params == nullptr) return {};
    for (int i = 0;; ++i) {
      KelDOMNode node(params.item(i));
      if (node == nullptr) return {};
      if (node.getNodeType() != kElementNode) continue;
      const std::string sent = KelUtf8(node.getNodeName());
      // The gateway's stamp of the caller's connection, on every request.
      if (sent == kConnectionItem) continue;
      bool known = false;
      for (const std::string& name : registered) known = known || name == sent;
      if (!known) return sent;
    }
  } catch (...) {
    return {};
  }
}

int RefuseUnregisteredItem(KelEvent& request, const ToolTable& table) {
  try {
    const std::string action = KelUtf8(request.getActionName());
    const EventRow* row = EventRowOf(table, action.c_str());
    if (row == nullptr) return 0;
    KelDOMElement params = request.getParameters();
    if (params == nullptr) return 0;
    const std::vector<std::string> registered = RegisteredItems(table, *row);
    const std::string sent = UnregisteredItem(params, registered);
    if (sent.empty()) return 0;
    std::string meant;
    for (const std::string& name : registered) {
      // A match that ignores case means the client only misspelt the case: "p:path" sent for
      // "P:Path" makes the refusal name "P:Path" as the one meant.
      if (strcasecmp(name.c_str(), sent.c_str()) == 0) meant = name;
    }
    // The answer is written into the request's parameters: what the client
    // sent of the method's items goes first, whatever its case, since a
    // password may be among them.
    std::vector<std::string> carried;
    // The names are gathered first and removed after the walk, since a removal during it could
    // shift the children that item(i) counts.
    for (int i = 0;; ++i) {
      KelDOMNode node(params.item(i));
      if (node == nullptr) break;
      if (node.getNodeType() != kElementNode) continue;
      const std::string name = KelUtf8(node.getNodeName());
      for (const std::string& item : registered) {
        if (strcasecmp(item.c_str(), name.c_str()) == 0) carried.push_back(name);
      }
    }
    // A name can be in the list twice; the first call removes its copies and the next finds none.
    for (const std::string& name : carried) RemoveParameter(params, name.c_str());
    KelDOMElement connection = params.get(KelString(kConnectionItem));
    // With -1 the description is not looked up in a catalogue but taken from the English texts.
    const int client = connection != nullptr ? static_cast<int>(connection.getInteger()) : -1;
    KelDOMElement error = ErrorElement(request);
    // The request still counts as refused when there is no element to describe it in.
    if (error == nullptr) return kErrBadParameter;
    error.setAttribute(KelString("TVX:ErrorCode"),
                       KelString(std::to_string(kErrBadParameter).c_str()));
    SetRefusalDescription(error, client,
                          meant.empty() ? ItemRefusal{Refusal::kUnregistered, sent, {}}
                                        : ItemRefusal{Refusal::kOtherCase, sent, meant});
    return kErrBadParameter;
  } catch (...) {
    // Out of memory: the request goes to its handler as it is.
    return 0;
  }
}

}  // namespace tvreg
