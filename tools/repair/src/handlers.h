// Request handlers: each checks its request, fills a block and starts one
// worker, and answers at once in the request's parameters whether it did.
#pragma once

#include <cstdint>
#include <string>

#include "kel/kel.h"
#include "tvregistration/refusal.h"
#include "operations.h"

namespace mendkit {

// Runs the handler of `op` for the request; 0 when the worker started.
int HandleRequest(const Operation& op, KelEvent& request);
// cancelCurrentThread, answered on the dispatching thread.
int HandleCancel(KelEvent& request);
// Reads the request's elements into the block; 0, or -702 with *why (when
// given) naming the item missing or refused.
int ReadRequest(const Operation& op, KelDOMElement& params, THLSData& block,
                tvreg::ItemRefusal* why = nullptr);
// The immediate reply, in the request's parameters (made when missing); a
// refusal's text names what `why` gives, in the language of `connection`.
void kelSetTVXError(int code, KelEvent& request, const tvreg::ItemRefusal& why = {},
                    int connection = -1);
// The connection's login: a duplicate of its directory-client context and
// the user's name (at most 257 units, terminated).
int getLoginInfo(int32_t* context, uint16_t* name, uint32_t connection);
// Dotted names (UTF-8) to an entry ID or its partition's ID; -1 on failure.
int mnlGetIDFromDN(const char* name, uint32_t* id);
int mnlGetPartitionIDFromDN(const char* name, uint32_t* id);
// A class definition's ID by its name (UTF-8); -1 on failure.
int mnlGetSchemaIDFromName(const char* name, uint32_t* id);

}  // namespace mendkit
