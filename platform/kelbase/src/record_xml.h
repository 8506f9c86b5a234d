// Records as XML: elements of the object library to and from the text that a
// store keeps, and the pattern match and merge of the service's actions,
// done on plain kelxml trees so that attributes take part.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>

#include "kel/kel.h"
#include "kelxml/tree.h"

namespace kelbase {

// The element's text form and its tree. False when it cannot be written or
// read back (it then cannot be a record).
bool ElementToTree(KelDOMElement& element, kelxml::Node* out);
bool TreeToText(const kelxml::Node& node, std::string* out);
bool TextToTree(const std::string& text, kelxml::Node* out);
// A new, detached element of the object library parsed from stored text;
// empty when the text does not parse.
KelDOMElement TextToElement(const std::string& text);

// See kelbase.h for the rules.
bool Matches(const kelxml::Node& record, const kelxml::Node& pattern);
// Merges `replacement` into `record`; false (record unchanged) when their
// names differ.
bool Merge(kelxml::Node* record, const kelxml::Node& replacement);

// The first child element of an element, empty when it has none.
KelDOMElement FirstChildElement(KelDOMElement& element);
// A KelString as UTF-8.
std::string Utf8Of(const KelString& text);

}  // namespace kelbase
