// The manager's built-in message table: the English texts of its own codes
// 0xEB4ED051 to 0xEB4ED069 (messages 1 to 25 of the catalogue "TulvaneMgr").
#include "tulvanemgr/tulvanemgr.h"

namespace {

const char* const MsgTable[27] = {
    nullptr,
    "Invalid Treelink context",
    "Invalid LDAP handle",
    "LDAP init failed",
    "Closing data store failed",
    "Creating data store failed",
    "Opening data store failed",
    "Updating record failed",
    "Adding record failed",
    "Invalid Pmx lock handle",
    "Acquiring Pmx lock failed",
    "Releasing Pmx Lock failed",
    "Invalid data store object",
    "Invalid data store handle",
    "Copying data store failed",
    "Treelink function TKCReadToBuffer failed",
    "Invalid task name",
    "Invalid user name",
    "No such object",
    "No such attribute",
    "No login table",
    "No login info",
    "Unknown login type",
    "Already logged in",
    "Not logged into previous type",
    "No connection table",
    nullptr,
};

MessageTable BuiltInMsgTable = {"TulvaneMgr", "2.0", "en", "", 25, MsgTable};

}  // namespace

extern "C" MessageTable* TulvaneMgrGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
