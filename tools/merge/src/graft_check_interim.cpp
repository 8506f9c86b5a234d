// interim: replaced by the merge check's definitions
#include "merge_checks.h"

namespace graftkit {

int CheckForEncryptedReplication(publishMsg*) { return 0; }

int CheckForSecurity(publishMsg*) { return 0; }

}  // namespace graftkit
