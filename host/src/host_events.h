// The events the host publishes: made with the owner tag of "tulvane" so that
// the security checker counts them as the toolbox's own, published
// synchronously, and the thread's error state cleared after each.
// Thread-safety: values are used on the calling thread only.
#pragma once

#include <string>

#include "kel/kel.h"

namespace tulvane {

inline constexpr int kClassEvent = 0x400E4;
inline constexpr int kClassElement = 0x40010;
inline constexpr int kClassBinary = 0x40001;
inline constexpr int kClassXMLParser = 0x40035;

// A new event owned by "tulvane" with its action set; empty when none can be
// made.
KelEvent MakeHostEvent(const char* action);

// An element named "params" made through the event itself.
KelDOMElement MakeParams(KelEvent& event);

// Publishes; when the publication left an error on this thread, clears it.
void PublishAndClear(KelEvent& event);

// Clears the thread's error state when it shows an error.
void ClearThreadErrors();

// The UTF-8 form of an object-layer text ("" for an empty value).
std::string ToUtf8(KelString const& text);

}  // namespace tulvane
