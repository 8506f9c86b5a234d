// Between the library's DOM and the XML text core: a parsed tree becomes a
// document of library nodes, and a library node is written as XML text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dom/node.h"

namespace kel {

// A new document from XML bytes, or null when they are not a well-formed
// document within the parser's limits (nothing partial is returned).
std::unique_ptr<Document> ParseDocument(std::string_view bytes);

// Appends the XML text of `node` (a document gets the XML declaration first).
// Returns false, appending nothing, when the node cannot be written as XML.
bool WriteXml(const Node* node, std::string* out);

}  // namespace kel
