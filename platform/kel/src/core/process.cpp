// KelProcess: the process-wide objects of the library.
#include "kel/process.h"

#include "config/configuration.h"
#include "core/tags.h"
#include "events/dispatcher_obj.h"
#include "events/thread_state.h"
#include "core/debug_log.h"
#include "text/string_obj.h"

namespace kel {
// Hands out the process-wide objects and turns names into tags, each call going straight to a
// function outside the class, so no state is kept here.
KelThread* CurrentThreadWrapper();
}

KelDispatcher KelProcess::getDispatcher() {
  return kel::Wrap<KelDispatcher>(kel::ProcessDispatcher());
}

KelServices KelProcess::getServices() { return kel::Services(); }

KelConfiguration KelProcess::getConfiguration() {
  return kel::Wrap<KelConfiguration>(kel::ProcessConfiguration());
}

KelThread* KelProcess::getCurrThread() { return kel::CurrentThreadWrapper(); }

int KelProcess::nameToTag(KelString const& name) {
  const std::u16string* text = kel::TextOf(name);
  // A null string gives 0, while an unknown name gets a new tag, as TagOf adds it to the table.
  return text == nullptr ? 0 : kel::TagOf(kel::Utf8Of(name));
}

void KelProcess::logDebugString(char const* line) { KelDebugLog(line); }
