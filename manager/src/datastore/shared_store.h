// The started data store's descriptor, for the manager's own code and tests
// that need to look at it (the backup time, the interval). Null while
// stopped. The caller holds its own reference; a stop meanwhile only drops
// the global one. Thread-safe.
#pragma once

#include <memory>

#include "datastore/backup_info.h"

std::shared_ptr<datastore::BackupInfoNode> DataMgrSharedStore();
