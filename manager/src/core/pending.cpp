// Weak stand-ins for the methods of families that are built in other folders
// of the manager. When a family's code is compiled into the module its strong
// definitions replace these; until then its methods answer 0xEB4ED0FF.
#include "core/methods.h"
#include "tulvanemgr/codes.h"

#define TVMGR_PENDING(name) \
  __attribute__((weak)) uint32_t name(MgrRequest&) { return tvmgr::kNotAvailable; }

TVMGR_PENDING(CM_serverinfo)
TVMGR_PENDING(CM_login)
TVMGR_PENDING(CM_logout)
TVMGR_PENDING(CM_isloggedin)
TVMGR_PENDING(CM_getlogininfo)
TVMGR_PENDING(CM_treelinklogin)
TVMGR_PENDING(CM_treelinklogout)
TVMGR_PENDING(CM_setlanguageinfo)
TVMGR_PENDING(CM_requestLangInfo)
TVMGR_PENDING(CM_createconnection)
TVMGR_PENDING(DM_begin)
TVMGR_PENDING(DM_end)
TVMGR_PENDING(DM_setBackupInterval)
TVMGR_PENDING(RBS_checkAccess)
TVMGR_PENDING(SD_preparetoshutdown)
TVMGR_PENDING(LM_setStatusLogModHandle)
TVMGR_PENDING(LM_getStatusLogModHandle)

#undef TVMGR_PENDING

// Without the connection manager no connection can show an authenticated
// user, so remote callers are refused.
__attribute__((weak)) uint32_t CM_connectionUserCheck(int32_t) { return tvmgr::kNoUser; }
