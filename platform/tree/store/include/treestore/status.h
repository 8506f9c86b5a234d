// Result codes of the directory store.
//
// Every store call returns an int: 0 for success or a negative directory
// status from the directory's own numbering, so that the agent and the
// directory client can pass them on unchanged. No exception leaves the store.
// StatusText is thread-safe (it reads constant data).
#pragma once

namespace treestore {

enum Status : int {
  kOk = 0,
  kInUse = -131,               // the database set is open in this process
  kNoMemory = -150,
  kBadPassword = -222,
  kNoSuchEntry = -601,
  kNoSuchValue = -602,         // no further value
  kNoSuchAttribute = -603,     // no value of that attribute
  kNoSuchClass = -604,
  kNoSuchPartition = -605,     // also: no further partition
  kEntryExists = -606,
  kIllegalName = -610,
  kDuplicateValue = -614,
  kDatabaseFormat = -617,
  kInconsistent = -618,        // check found damage; damaged record or definition
  kInvalidRequest = -641,
  kBusy = -654,                // busy: the password checks' queue is full, or the process stops
  kRestoreOwnsSet = kBusy,     // a restore owns the live set: no change of this server's own now
  kEntryNotLeaf = -629,
  kFailedAuthentication = -669,
  kNoSuchParent = -671,
  kInvalidParameter = -702,
  kNotImplemented = -714,
  kChecksumFailure = -715,
  kStreamNotFound = -723,
  kValueData = -731,           // a value without data
  kDatabaseClosed = -732,
  kDatabaseExists = -733,
  kDatabaseNotFound = -734,
  kNothingToAbort = -735,
  kEndOfStream = -736,
  kCancelled = -750,
  kEndOfIteration = -765,
  kNoTransaction = -770,
  kTransactionActive = -771,
  kDibError = -785,            // SQLite reported an error not listed above
  kDibIoFailure = -786,        // a file of the data directory could not be read or written
};

// A short English name of the code ("ERR_NO_SUCH_ENTRY"), or "ERR_UNKNOWN".
const char* StatusText(int status);

}  // namespace treestore
