// The process configuration and the services that it declares.
//
// Thread-safety: commit and stop are serialised by one mutex; the services
// element may be read from any thread while no commit runs.
#pragma once

#include "dom/node.h"

namespace kel {

// The process configuration object (made on first use, kept for good).
Element* ProcessConfiguration();
// The "Services" element of the committed user settings, or an empty
// services element when none was committed.
KelServices Services();

// Stores `settings` as the user settings and loads the services it declares
// that are not loaded yet. Returns 0, or the number of services that failed.
int CommitUserSettings(Element* settings);

// Unsubscribes every loaded service, calls its destroy function and unloads
// its library, last loaded first.
void UnloadServices();

}  // namespace kel
