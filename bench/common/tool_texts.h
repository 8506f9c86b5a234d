// A tool's built-in texts registered with the language manager, as the
// toolbox does when it loads the tool, so that the tool's sessions open
// inside a benchmark program. Header only; the including program links
// glossar.
#pragma once

#include "kel/kel.h"

extern "C" void* GlossarInit(void);

namespace benchtool {

// Starts the language manager (it lives for the program) and registers
// `table` (the tool's built-in message table) under `module`; false when
// the manager does not start.
inline bool RegisterToolTexts(const char* module, const void* table) {
  if (GlossarInit() == nullptr) return false;
  KelEvent event(KelGetObject(0x400e4, KelNameToTag(module)));
  event.setAction(KelString("kastrin.glossar.registerBuiltInMsgTable"));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  params.set(KelString("GLSMGR:ModuleName"), KelString(module));
  params.set(KelString("GLSMGR:BuiltInMsgTable"), reinterpret_cast<long>(table));
  event.setParameters(params);
  event.publish();
  return true;
}

}  // namespace benchtool
