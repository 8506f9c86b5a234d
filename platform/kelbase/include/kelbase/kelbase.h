// Kelbase: the object library's XML record store service (libKelbase10.so).
//
// A store is one SQLite file (rollback journal, so a closed store is exactly
// its ".db" file and a file copy backs it up) holding XML records. The object
// library loads the service from the committed configuration and delivers to
// it, on the publisher's thread, the actions below; every failure is left on
// the publishing thread's error state (KelThread::setError with one of the
// codes below), which publishers test with errorOK and clear.
//
//   "Create"  parameters: element whose text is the store path. Makes a new,
//             empty store there. An existing file that is a sound store is
//             refused (kKelbaseExists); a damaged one is moved aside to
//             "<path>.damaged" first. Answer: the event object becomes the
//             store handle.
//   "Open"    parameters as for "Create". A missing file (kKelbaseMissing) or
//             one that is not a sound store (kKelbaseDamaged) is refused.
//             Answer: the event object becomes the store handle.
//   "Close"   event object: the store handle. The handle is forgotten.
//   "Find"    event object: the store handle; parameters: "match" holding a
//             pattern element. Answer: the parameters get "results" with one
//             "KelbaseRecord" per matching record, in the order added; each
//             holds "data" with a copy of the stored element. Without "match"
//             every record matches.
//   "Add"     event object: the store handle; parameters: the new record as
//             their first child element.
//   "Update"  event object: a "KelbaseRecord" from "Find"; parameters: the
//             replacement as their first child element, of the same name as
//             the record. It merges: its attributes and child elements replace
//             those of the same name, other children of the record stay.
//
// A record matches a pattern when their names are equal, every attribute of
// the pattern (namespace declarations aside) has the same value in the
// record, and every child element of the pattern matches some child element
// of the record of that name; a pattern child without child elements matches
// by its text (an empty one by its name alone).
//
// Handles are numbers ("KelbaseStore" holding "Handle"; a record adds "ID"),
// looked up in the service's table on every action and never followed as
// addresses. The service's other configured actions are refused
// (kKelbaseUnsupported).
//
// Thread-safety: actions may arrive on any thread at once; each store
// serialises its own changes.
#pragma once

#include "kel/service_module.h"

#define KELBASE_API __attribute__((visibility("default")))

// Error IDs left on the publishing thread.
enum KelbaseError {
  kKelbaseBadRequest = 0x4B420001,   // missing path, handle, record or pattern
  kKelbaseNoSuchStore = 0x4B420002,  // handle not (or no longer) open
  kKelbaseMissing = 0x4B420003,      // "Open": no file at the path
  kKelbaseDamaged = 0x4B420004,      // "Open": the file is not a sound store
  kKelbaseExists = 0x4B420005,       // "Create": a sound store is there already
  kKelbaseInUse = 0x4B420006,        // "Create": the path is open in this service
  kKelbaseIo = 0x4B420007,           // the file system or SQLite failed
  kKelbaseNoSuchRecord = 0x4B420008, // "Update": the record is gone
  kKelbaseUnsupported = 0x4B420009,  // an action this service does not answer
};

extern "C" {
KELBASE_API KelObject* KelbaseInit(const KelServiceContext* context);
KELBASE_API void KelbaseDestroy(void);
}
