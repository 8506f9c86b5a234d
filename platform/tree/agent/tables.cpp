// The table sets the interface table points at, and the name base's purge
// tables (a purge there removes the record like the store's own purge).
#include "agent_internal.h"

namespace treeagent {
namespace {

int NBValuePurge(CIAHandle* v) { return kValueTable.purge(v); }
int NBEntryPurge(CIAHandle* e) { return kEntryTable.purge(e); }

}  // namespace

const CIANBValueTable kNBValueTable = {NBValuePurge};
const CIANBEntryTable kNBEntryTable = {NBEntryPurge};

extern const SMIStructure kStoreTables = {
    &kStreamTable, &kStoreTable, &kPartitionTable, &kEntryTable,
    &kValueTable,  &kIteratorTable, &kResultSetTable,
};

extern const NBStructure kNameBase = {&kSchemaTable, &kNBValueTable, &kNBEntryTable};

}  // namespace treeagent
