// The closing error element of every answered manager request: "TVX:XError"
// with the result code and, when one can be made, its description in the
// client's language. Stateless; any thread.
#pragma once

#include <cstdint>

class KelDOMElement;
class KelObject;

// Where the description of a code comes from: a message of a catalogue, or
// none (the fallback text "No error message available").
struct ErrorText {
  const char* catalogue;  // null: fallback text
  uint32_t message;
};

// The catalogue and message number for a result code (compared unsigned).
ErrorText ErrorTextFor(uint32_t code);

// Writes "xmlns:TVX" and the "TVX:XError" child into params. The description
// is looked up only when hasConnection (the request named its connection).
// maker makes the KelBinary of the description (getObject(0x40001)).
void WriteErrorElement(KelDOMElement& params, uint32_t code, bool hasConnection,
                       int32_t connection, const KelObject& maker);
