// The data store's requests to the record store service "Kelbase": events
// owned by "TulvaneMgr", published synchronously; a failure is what the
// service leaves on the publishing thread, which these functions clear.
//
// Thread-safety: free functions; each call uses its own event.
#pragma once

#include <cstdint>
#include <string>

#include "kel/kel.h"

namespace datastore {

// "Create" or "Open" of the store at `path`: *handle is the event object
// afterwards (empty when the service refused). 0, or 0xEB4ED002 when the
// event or its parameters cannot be made.
uint32_t OpenStore(const char* action, const std::string& path, KelDOMElement* handle);

// "Close": 0, 0xEB4ED002, or 0xEB4ED054 when the service refused.
uint32_t CloseStore(KelDOMElement& handle);

// "Find" of the "DATAMGR:backupInfo" record of `storeName`, or of every
// record when `storeName` is null. *results is the answer's "results" element
// (empty when there is none or the service refused). 0 or 0xEB4ED002.
uint32_t FindRecords(KelDOMElement& handle, const std::string* storeName, KelDOMElement* results);

// "Add" of a record to the store, and "Update" of a found "KelbaseRecord".
// *stored tells whether the service took it. 0 or 0xEB4ED002.
uint32_t AddRecord(KelDOMElement& handle, KelDOMElement& record, bool* stored);
uint32_t UpdateRecord(KelDOMElement& found, KelDOMElement& replacement, bool* stored);

// A new "DATAMGR:backupInfo" element with its namespace declaration, the
// "DATAMGR:storeName" child when `storeName` is given and a deep copy of
// `interval` when it is not empty. Empty when it cannot be made.
KelDOMElement NewBackupInfo(const std::string* storeName, KelDOMElement& interval);

// The stored element of a "KelbaseRecord" (its "data"'s first child
// element), empty when there is none.
KelDOMElement RecordData(KelDOMElement& record);

}  // namespace datastore
