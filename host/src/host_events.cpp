/*
 * Builds events and their parameter elements through the object layer, publishes them and resets
 * the calling thread's error state, and turns object-layer text into plain bytes. An object that
 * cannot be made comes back empty, so callers must check before using it.
 */
#include "host_events.h"

#include <string>

namespace tulvane {

KelEvent MakeHostEvent(const char* action) {
  KelEvent event(KelGetObject(kClassEvent, KelProcess::nameToTag(KelString("tulvane"))));
  if (event != nullptr) event.setAction(KelString(action));
  return event;
}

KelDOMElement MakeParams(KelEvent& event) {
  KelDOMElement params(event.getObject(kClassElement));
  if (params != nullptr) params.setNodeName(KelString("params"));
  return params;
}

void ClearThreadErrors() {
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

void PublishAndClear(KelEvent& event) {
  event.publish();
  ClearThreadErrors();
}

std::string ToUtf8(KelString const& text) {
  if (text == nullptr) return std::string();
  const int n = text.length();
  if (n <= 0) return std::string();
  std::u16string units(static_cast<size_t>(n), u'\0');
  text.getChars(0, n, reinterpret_cast<unsigned short*>(units.data()), 0);
  std::string out;
  // Works per UTF-16 unit: "é" gives one "?", a surrogate pair gives two.
  for (char16_t u : units) {
    // The host reads only decimal codes and ASCII names this way.
    out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  }
  return out;
}

}  // namespace tulvane
