// A library text shared from first use on, for the element, header and
// action names that a request path asks for on every request. It is the
// library's kept string for the text (KelKeptString): no allocation per use,
// and no share counter that every thread writes.
//
//   inline constexpr char kHeader[] = "Header";
//   KelDOMElement header = response.get(KelKeptName<kHeader>());
#pragma once

#include "kel/kel.h"

template <const char* Text>
const KelString& KelKeptName() {
  static const KelString name = KelKeptString(Text);
  return name;
}
