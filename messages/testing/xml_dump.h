// A canonical text of a DOM element for tests: <name a="v">children</name>,
// attributes in their order, a binary's bytes as text (non-printable bytes as
// \xNN), an element's own text when it has no child elements.
#pragma once

#include <string>

#include "kelobj/classes.h"

namespace tvmsgtest {

std::string DumpXml(KelDOMElement element);
// The bytes of a binary (its read position is rewound afterwards).
std::string BinaryBytes(KelBinary bin);

}  // namespace tvmsgtest
