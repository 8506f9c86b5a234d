// The one reader of a request's parameter names for every tool. The tools
// match the names of a request's parameters as written, so an item named in
// another case than the registration gives ("graftor:Xclude" for
// "GRAFTOR:Xclude") would be passed over in silence: the run would ask what
// the client meant to skip, or run under another user. The dispatcher pair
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

// The answer to a request one of whose parameters is named as a registered
// item of its method in another case: "TVX:XError" -702, its description
// naming the item as sent and as registered, and the items of the method
// the request carries in any case (passwords among them) taken out of the
// answer first. Returns -702 when it refused the request, else 0 (also for
// an action that is not the table's). Never throws.
int RefuseMiscasedItem(KelEvent& request, const ToolTable& table);

}  // namespace tvreg
