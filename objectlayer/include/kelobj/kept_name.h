// A library text made once and shared from then on, for the element, header
// and action names that a request path asks for on every request. A KelString
// never changes and counts its shares atomically, so every thread may use the
// same one; it lives until the library that made it is unloaded.
//
//   inline constexpr char kHeader[] = "Header";
//   KelDOMElement header = response.get(KelKeptName<kHeader>());
#pragma once

#include "kelobj/classes.h"

template <const char* Text>
const KelString& KelKeptName() {
  static const KelString name(Text);
  return name;
}
