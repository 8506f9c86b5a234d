// Reading the SOAP 1.1 request envelope that the gateway stamped:
//   <*:Envelope><SOAP-ENV:Body><dispatch>
//     <Action>dotted.method</Action> [<Object>...</Object>]
//     <Parameters><params><Connection>n</Connection>...</params></Parameters>
//   </dispatch></SOAP-ENV:Body></*:Envelope>
// Exactly one of "SOAP-ENV:Body", "dispatch", "Action", "Parameters",
// "params" and "Connection" must be present at its place, and at most one
// "Object": a duplicate could make the method, its parameters or the
// caller's connection ambiguous.
//
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kel/kel.h"

namespace envelix {

struct Envelope {
  std::string action;       // the "Action" text, surrounding whitespace removed
  int32_t connection = -1;  // the stamped "Connection"
  KelDOMElement params;     // "params", detached from the document
  KelDOMElement object;     // "Object", detached; empty when absent
};

// Reads the envelope from its XML text. On failure returns false and sets
// `why` to a short description for the SOAP Fault.
bool ReadEnvelope(std::string_view text, Envelope* out, std::string* why);
// The same from the document element that the text would give (the tree the
// gateway wrote the text from, taken over instead of parsed again).
bool ReadEnvelopeRoot(KelDOMElement root, Envelope* out, std::string* why);

}  // namespace envelix
