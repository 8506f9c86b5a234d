// The registration document reader: turns the parameters element of
// "registertvtool" (and the method part of "registertvtoolevents") into
// registry records, checking every item in a fixed order. Reading stops at
// the first violation (0xEB4ED009); what was complete before it stays.
#pragma once

#include <cstdint>

#include "kel/kel.h"
#include "registry/registry.h"

// Reads the document into a new record that replaces a registered tool of
// the same whole name (ASCII case ignored). A record of that name that holds
// a loaded plug-in's module is not replaced: 0xEB4ED009, nothing changes.
// On 0 *handle is the record's registry handle; otherwise *handle is 0 (the
// record may still have been registered with the methods read before the
// failure).
uint32_t registertvTool(KelDOMElement& document, uint64_t* handle);

// Adds the document's methods to the registered tool that the name search
// finds (any tool name beginning with the query); 0xEB4ED00A when none.
uint32_t registertvToolEvents(const std::string& toolName, KelDOMElement& document);

// Reads every "TVR:tvToolEvent" below the document into the tool. A method
// replaces an earlier one of the same whole name.
uint32_t registerEvents(Tool& tool, KelDOMElement& document);
