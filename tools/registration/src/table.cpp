/*
 * Turns a tool's static table into the Tool object that can then be registered. For each row
 * BuildTool makes an event, gives it a DTD text, adds the options and one response, and appends it
 * to the tool. Both DTD builders write a content model for params followed by the declarations of
 * its elements; the typed one also knows separators and empty elements.
 */
#include "tvregistration/table.h"

namespace tvreg {

std::string BuildDTD(const char* elementPrefix, std::span<const char* const> content,
                     std::span<const char* const> order) {
  if (content.empty()) return "<!ELEMENT params EMPTY>";
  const std::string prefix = elementPrefix != nullptr ? elementPrefix : "";
  std::string dtd = "<!ELEMENT params (";
  for (size_t i = 0; i < content.size(); ++i) {
    if (i != 0) dtd += ",";
    dtd += prefix + content[i];
  }
  dtd += ")>";
  // `order` affects the declarations alone: content a, b with order b, a keeps the model (a,b) but
  // declares b first. An element missing from a given order is not declared.
  for (const char* element : order.empty() ? content : order) {
    dtd += "<!ELEMENT " + prefix + element + " (#PCDATA)>";
  }
  return dtd;
}

std::string BuildTypedDTD(const char* elementPrefix, std::span<const DtdItem> items,
                          const char* separator) {
  if (items.empty()) return "<!ELEMENT params EMPTY>";
  const std::string prefix = elementPrefix != nullptr ? elementPrefix : "";
  std::string dtd = "<!ELEMENT params (";
  for (size_t i = 0; i < items.size(); ++i) {
    // The condition is the whole `tight || separator == nullptr`. With separator "|" the items a,
    // b and a tight c give (a|b,c); `tight` on the first item has no effect.
    if (i != 0) dtd += items[i].tight || separator == nullptr ? "," : separator;
    dtd += prefix + items[i].element;
  }
  dtd += ")>";
  for (const DtdItem& item : items) {
    dtd += "<!ELEMENT " + prefix + item.element + (item.empty ? " EMPTY>" : " (#PCDATA)>");
  }
  return dtd;
}

namespace {

void AddOption(ToolEvent& event, const OptionRow& row, const std::string& prefix) {
  // Kept in a variable so that the pointer passed to the constructor below stays valid during the
  // call.
  std::string item = row.element != nullptr ? prefix + row.element : std::string();
  CommandOption option(row.flag, row.kind, row.description,
                       row.element != nullptr ? item.c_str() : nullptr);
  option.setXorGroup(row.group);
  // Each character is one flag: "xy" adds the dependants x and y.
  for (const char* d = row.dependants; d != nullptr && *d != '\0'; ++d) option.addDependant(*d);
  option.setDefaultValue(row.defaultValue);
  if (row.advanced) option.setAdvanced();
  if (row.help != 0) option.setHelpID(row.help);
  event.addOption(&option);
}

}  // namespace

Tool BuildTool(const ToolTable& table) {
  const std::string methodPrefix = table.methodPrefix != nullptr ? table.methodPrefix : "";
  const std::string elementPrefix = table.elementPrefix != nullptr ? table.elementPrefix : "";
  Tool tool(table.owner, table.name, table.version, table.description);
  for (const EventRow& row : table.events) {
    std::string method = methodPrefix + row.method;
    ToolEvent event(method.c_str(), row.priority, row.task, row.command, row.format, row.synopsis);
    // This choice must stay the same as DtdOf in reader.cpp; otherwise requests would be checked
    // against other names than those registered.
    std::string dtd = row.dtdLiteral != nullptr ? std::string(row.dtdLiteral)
                      : row.dtdItems.empty()
                          ? BuildDTD(table.elementPrefix, row.dtdContent, row.dtdOrder)
                          : BuildTypedDTD(table.elementPrefix, row.dtdItems, row.itemSeparator);
    event.setDTD(dtd.c_str());
    if (row.advanced) event.setAdvanced();
    for (const OptionRow& option : row.options) AddOption(event, option, elementPrefix);
    // A row without a progress method still gets a response, with the display element but no
    // TVR:Event.
    std::string progress = row.progress != nullptr ? methodPrefix + row.progress : std::string();
    ResponseInfo response(row.progress != nullptr ? progress.c_str() : nullptr);
    response.addElement(table.displayElement);
    event.addResponse(&response);
    tool.addEvent(&event);
  }
  return tool;
}

}  // namespace tvreg
