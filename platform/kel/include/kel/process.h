// Process-wide services of the object library: start and stop, the process
// dispatcher, the configured services and configuration, the calling thread's
// object, name tags (and a lookup that makes none) and the debug log.
//
// Thread-safety: every function may be called from any thread. The values
// returned share process-wide objects; release them soon after use.
#pragma once

#include "kelobj/classes.h"
#include "kelobj/library.h"

class KelProcess {
 public:
  KEL_API static KelDispatcher getDispatcher();
  KEL_API static KelServices getServices();
  KEL_API static KelConfiguration getConfiguration();
  // The calling thread's object, with its error state. Each publication
  // starts from a clean state; one that a check refused, or of an event
  // without action, pushes an error there, and so may a handler (setError).
  // The errors stay until clearErrors or the thread's next publication, a
  // nested one included: a handler that reports an error sets it after its
  // own publications. Use the pointer at once; do not keep it beyond the
  // current call.
  KEL_API static KelThread* getCurrThread();
  KEL_API static int nameToTag(KelString const& name);
  // One line to the debug log (see kel/debug_log.h for where it goes).
  KEL_API static void logDebugString(char const* line);
};

// The name tag of a name that already has one, or 0; unlike KelNameToTag and
// nameToTag it never makes a tag. Use it for names that come from outside the
// process (a client's method name): a name without a tag has no subscriber,
// and asking about it leaves no trace. Class names, names asked for before
// and "_<decimal>" names of numeric tags have tags.
KEL_API int KelFindTag(char const* name);

// Start and stop of the object library. init may be called more than once;
// each call needs a matching destroy, and the last destroy unloads the
// configured services.
class Kel {
 public:
  KEL_API static int init(int flags, int mode, char* name);
  KEL_API static void destroy();
};
