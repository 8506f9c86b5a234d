// A tool's registration as data: one row per method, with its options, DTD
// content and reply, built into the document by the classes of
// registration.h. A tool keeps its rows as constant tables; BuildTool walks
// them in order, so the document follows the table exactly.
//
// The DTD of a method follows one rule: "<!ELEMENT params EMPTY>" without
// parameters, else "<!ELEMENT params (a,b,...)>" followed by one
// "<!ELEMENT a (#PCDATA)>" per element, each name with the tool's element
// prefix. The declarations follow the content list unless the row gives
// another order. A row whose DTD text follows no rule gives it literally.
//
// Plain constant data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "tvregistration/registration.h"

namespace tvreg {

struct OptionRow {
  char flag;
  const char* kind;          // "Novalue", "Optional", "Mandatory" or null
  int description;           // message number
  const char* element;       // "TVR:DTDItem" (without the prefix), or null
  const char* group = nullptr;       // "TVR:XORGroup"
  const char* dependants = nullptr;  // option letters, in order
  const char* defaultValue = nullptr;
  bool advanced = false;
  int help = 0;  // "TVR:Help" message number; 0: none
};

// One declared parameter of a typed DTD: EMPTY (a flag that counts by its
// presence) or (#PCDATA). `tight` joins it to the previous item with a bare
// "," where the list otherwise uses the row's separator.
struct DtdItem {
  const char* element;  // without the prefix
  bool empty;
  bool tight = false;
};

struct EventRow {
  const char* method;  // after the tool's method prefix
  const char* priority;
  const char* task;
  const char* command;
  int format;    // usage line message
  int synopsis;  // one-line description message
  bool advanced;
  std::span<const OptionRow> options;
  std::span<const char* const> dtdContent;  // parameter elements, without prefix
  std::span<const char* const> dtdOrder;    // declaration order; empty: as the content
  const char* progress;                     // after the method prefix
  // A typed DTD: when not empty it replaces dtdContent and dtdOrder, each
  // item declared in list order, items joined by itemSeparator.
  std::span<const DtdItem> dtdItems = {};
  const char* itemSeparator = ",";
  // The DTD text exactly as the tool has always sent it; when set it replaces
  // both forms above.
  const char* dtdLiteral = nullptr;
};

struct ToolTable {
  const char* owner;
  const char* name;
  const char* version;
  int description;
  const char* methodPrefix;    // "kastrin.tulvane.<tool>."
  const char* elementPrefix;   // "<PREFIX>:" of the parameter and reply elements
  const char* displayElement;  // the one reply element every method shows
  std::span<const EventRow> events;
};

std::string BuildDTD(const char* elementPrefix, std::span<const char* const> content,
                     std::span<const char* const> order);

std::string BuildTypedDTD(const char* elementPrefix, std::span<const DtdItem> items,
                          const char* separator);

// The whole document, not yet registered.
Tool BuildTool(const ToolTable& table);

// The row of a method table (rows with a `name`) that a request's full
// dotted action names: the tool's prefix, then the method's name, matched
// exactly; null for any other action.
template <class Row>
const Row* RowByAction(std::span<const Row> rows, const char* prefix, const char* action) {
  if (action == nullptr) return nullptr;
  const size_t length = std::strlen(prefix);
  if (std::strncmp(action, prefix, length) != 0) return nullptr;
  for (const Row& row : rows) {
    if (std::strcmp(action + length, row.name) == 0) return &row;
  }
  return nullptr;
}

}  // namespace tvreg
