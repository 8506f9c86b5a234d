// The one reader of a request's parameter names for every tool. The tools
// read the items a method registers, matched as written, and would pass any
// other over in silence: an item named in another case ("graftor:Xclude"),
// misspelt, under another prefix or none would leave the run asking what the
// client meant to skip, or running under another user. The dispatcher pair
// of every tool refuses such a request here, before its handler, naming the
// item.
//
// Pure functions over the tool's constant table and the request; safe from
// any thread.
#pragma once

#include <string>
#include <vector>

#include "kel/kel.h"
#include "tvregistration/table.h"

namespace tvreg {

// The answer's code for a request that cannot run as sent.
inline constexpr int kErrBadParameter = -702;

// The row of the table that a request's full action names (prefix and
// method, matched as written), or null.
const EventRow* EventRowOf(const ToolTable& table, const char* action);

// Every parameter name the method registers: the elements its DTD declares
// and the items its options set, each with the tool's element prefix.
std::vector<std::string> RegisteredItems(const ToolTable& table, const EventRow& row);

// The name of the first child of a request's parameters that is neither
// one of `registered` as written nor "Connection" (the gateway's stamp), or
// "" when there is none. Never throws.
std::string UnregisteredItem(KelDOMElement& params, const std::vector<std::string>& registered);

// The answer to a request one of whose parameters is not an item its
// method registers: "TVX:XError" -702, its description naming the item as
// sent (and the registered one it differs from only in case, if any), and
// the items of the method the request carries in any case (passwords among
// them) taken out of the answer first. Returns -702 when it refused the
// request, else 0 (also for an action that is not the table's). Never
// throws.
int RefuseUnregisteredItem(KelEvent& request, const ToolTable& table);

}  // namespace tvreg
