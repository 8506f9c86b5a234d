/*
 * Ties action names to their rights data and to the functions that run them. At module start
 * eventInfoList is registered with the tools registry and then walked to subscribe the bridge to
 * each name, and kListenerMethods is sent to the SOAP service. FindMgrMethod searches the separate
 * kRoutes table to turn a request's action into a function pointer. The tables are linked only by
 * the spelling of the names, so a new method needs a row in both eventInfoList and kRoutes, a
 * higher kMgrMethodCount, and a kListenerMethods entry only if it never waits.
 */
#include "core/method_table.h"

#include <cstring>

namespace {
// ON is 0, the same value as the priority of the closing row, so a walk over the table must test
// the name and not the priority for its end.
constexpr int32_t ON = kPriorityOnline;
constexpr int32_t OFF = kPriorityOffline;
}  // namespace

// The start code walks this until it meets a null name, so the closing row must stay last. The
// array size catches only one kind of slip: a row too many does not compile, while a missing row
// leaves a zero-filled one at the end, which just looks like a second closing row. Names are
// subscribed exactly as spelled here, including their mixed case, and one of them lies outside the
// "kastrin.tulvane." prefix, so no code may rely on that prefix.
const TulvaneEventInfo eventInfoList[kMgrMethodCount + 1] = {
    {"kastrin.tulvane.connmgr.serverinfo", OFF, "Public"},
    {"kastrin.tulvane.connmgr.login", OFF, "Public"},
    {"kastrin.tulvane.connmgr.logout", OFF, "Public"},
    {"kastrin.tulvane.connmgr.isloggedin", OFF, "Public"},
    {"kastrin.tulvane.connmgr.getlogininfo", OFF, "Public"},
    {"kastrin.tulvane.connmgr.treelinklogin", OFF, "Public"},
    {"kastrin.tulvane.connmgr.treelinklogout", OFF, "Public"},
    {"kastrin.tulvane.connmgr.setlanguageinfo", OFF, "Internal"},
    {"kastrin.glossar.requestLangInfo", OFF, "Internal"},
    {"kastrin.tulvane.connmgr.createconnection", OFF, "Internal"},
    {"kastrin.tulvane.tvtoolsmgr.registertvtool", OFF, "Internal"},
    {"kastrin.tulvane.tvtoolsmgr.deregistertvtool", OFF, "Internal"},
    {"kastrin.tulvane.tvtoolsmgr.registertvtoolevents", OFF, "Internal"},
    {"kastrin.tulvane.tvtoolsmgr.deregistertvtoolevents", OFF, "Internal"},
    {"kastrin.tulvane.tvtoolsmgr.listavailabletvtools", OFF, "Public"},
    {"kastrin.tulvane.tvtoolsmgr.listregisteredtvtools", OFF, "Public"},
    {"kastrin.tulvane.tvtoolsmgr.istvtoolregistered", OFF, "Public"},
    {"kastrin.tulvane.tvtoolsmgr.geteventpriority", OFF, "Public"},
    {"kastrin.tulvane.tvtoolsmgr.geteventtask", OFF, "Public"},
    {"kastrin.tulvane.tvtoolsmgr.listtvtoolevents", OFF, "Public"},
    {"kastrin.tulvane.tvtoolsmgr.loadtvtool", OFF, "Public"},
    {"kastrin.tulvane.tvtoolsmgr.unloadtvtool", OFF, "Public"},
    {"kastrin.tulvane.tvtoolsmgr.loadalltvtools", OFF, "Internal"},
    {"kastrin.tulvane.tvtoolsmgr.unloadalltvtools", OFF, "Internal"},
    {"kastrin.tulvane.tvtoolsmgr.acquireDBWriteMutex", ON, "Internal"},
    {"kastrin.tulvane.tvtoolsmgr.releaseDBWriteMutex", ON, "Internal"},
    {"kastrin.tulvane.datamgr.begin", OFF, "Internal"},
    {"kastrin.tulvane.datamgr.end", OFF, "Internal"},
    {"kastrin.tulvane.datamgr.setBackupInterval", OFF, "Internal"},
    {"kastrin.tulvane.rbs.checkAccess", OFF, "Public"},
    {"kastrin.tulvane.preparetoshutdown", OFF, "Internal"},
    // Internal: it carries a module handle, which a remote client must not set.
    {"kastrin.tulvane.loggermgr.setStatusLogModHandle", OFF, "Internal"},
    {"kastrin.tulvane.loggermgr.getStatusLogModHandle", OFF, "Public"},
    {nullptr, 0, nullptr},
};

// Left out, as they wait: serverinfo and getlogininfo (directory calls),
// treelinklogin (a password check), treelinklogout (frees a directory
// context), loading and unloading tools (a tool's start and stop), the data
// manager and the database write token (files, a lock held for a job), the
// access check (the directory) and the shut-down preparation. The listings
// are here for their names-only forms: the full forms and the tools
// directory's listing leave the listener themselves (registry/queries.cpp).
const char* const kListenerMethods[] = {
    "kastrin.tulvane.connmgr.createconnection",
    "kastrin.tulvane.connmgr.login",  // the stack checks credentials off the listener first
    "kastrin.tulvane.connmgr.logout",
    "kastrin.tulvane.connmgr.isloggedin",
    "kastrin.tulvane.connmgr.setlanguageinfo",
    "kastrin.glossar.requestLangInfo",
    "kastrin.tulvane.tvtoolsmgr.registertvtool",
    "kastrin.tulvane.tvtoolsmgr.deregistertvtool",
    "kastrin.tulvane.tvtoolsmgr.registertvtoolevents",
    "kastrin.tulvane.tvtoolsmgr.deregistertvtoolevents",
    "kastrin.tulvane.tvtoolsmgr.listavailabletvtools",
    "kastrin.tulvane.tvtoolsmgr.listregisteredtvtools",
    "kastrin.tulvane.tvtoolsmgr.istvtoolregistered",
    "kastrin.tulvane.tvtoolsmgr.listtvtoolevents",
    "kastrin.tulvane.tvtoolsmgr.geteventpriority",
    "kastrin.tulvane.tvtoolsmgr.geteventtask",
    "kastrin.tulvane.loggermgr.setStatusLogModHandle",
    "kastrin.tulvane.loggermgr.getStatusLogModHandle",
    nullptr,
};

namespace {

// Pairs an action with the function that answers it. No name occurs twice in kRoutes, so the order
// of the rows affects only how many comparisons a lookup takes, not its result.
struct Route {
  const char* name;
  MgrMethod method;
};

// The order in which an action is compared: connection methods first, the
// tools manager, the data manager, the access check, shut-down, logger.
const Route kRoutes[] = {
    {"kastrin.tulvane.connmgr.createconnection", CM_createconnection},
    {"kastrin.tulvane.connmgr.serverinfo", CM_serverinfo},
    {"kastrin.tulvane.connmgr.login", CM_login},
    {"kastrin.tulvane.connmgr.logout", CM_logout},
    {"kastrin.tulvane.connmgr.isloggedin", CM_isloggedin},
    {"kastrin.tulvane.connmgr.getlogininfo", CM_getlogininfo},
    {"kastrin.tulvane.connmgr.treelinklogin", CM_treelinklogin},
    {"kastrin.tulvane.connmgr.treelinklogout", CM_treelinklogout},
    {"kastrin.tulvane.connmgr.setlanguageinfo", CM_setlanguageinfo},
    {"kastrin.glossar.requestLangInfo", CM_requestLangInfo},
    {"kastrin.tulvane.tvtoolsmgr.registertvtool", TM_registertvtool},
    {"kastrin.tulvane.tvtoolsmgr.deregistertvtool", TM_deregistertvtool},
    {"kastrin.tulvane.tvtoolsmgr.registertvtoolevents", TM_registertvtoolevents},
    {"kastrin.tulvane.tvtoolsmgr.deregistertvtoolevents", TM_deregistertvtoolevents},
    {"kastrin.tulvane.tvtoolsmgr.listavailabletvtools", TM_listavailabletvtools},
    {"kastrin.tulvane.tvtoolsmgr.listregisteredtvtools", TM_listregisteredtvtools},
    {"kastrin.tulvane.tvtoolsmgr.istvtoolregistered", TM_istvtoolregistered},
    {"kastrin.tulvane.tvtoolsmgr.listtvtoolevents", TM_listtvtoolevents},
    {"kastrin.tulvane.tvtoolsmgr.geteventpriority", TM_geteventpriority},
    {"kastrin.tulvane.tvtoolsmgr.geteventtask", TM_geteventtask},
    {"kastrin.tulvane.tvtoolsmgr.loadtvtool", TM_loadtvtool},
    {"kastrin.tulvane.tvtoolsmgr.unloadtvtool", TM_unloadtvtool},
    {"kastrin.tulvane.tvtoolsmgr.loadalltvtools", TM_loadalltvtools},
    {"kastrin.tulvane.tvtoolsmgr.unloadalltvtools", TM_unloadalltvtools},
    {"kastrin.tulvane.tvtoolsmgr.acquireDBWriteMutex", TM_acquireDBWriteMutex},
    {"kastrin.tulvane.tvtoolsmgr.releaseDBWriteMutex", TM_releaseDBWriteMutex},
    {"kastrin.tulvane.datamgr.begin", DM_begin},
    {"kastrin.tulvane.datamgr.end", DM_end},
    {"kastrin.tulvane.datamgr.setBackupInterval", DM_setBackupInterval},
    {"kastrin.tulvane.rbs.checkAccess", RBS_checkAccess},
    {"kastrin.tulvane.preparetoshutdown", SD_preparetoshutdown},
    {"kastrin.tulvane.loggermgr.setStatusLogModHandle", LM_setStatusLogModHandle},
    {"kastrin.tulvane.loggermgr.getStatusLogModHandle", LM_getStatusLogModHandle},
};
// Stops the build when a method is counted but has no route: with kMgrMethodCount raised to 34 and
// 33 rows here, this fails. It compares counts, not names, so a name spelled differently here and
// in eventInfoList still compiles; that action would be subscribed, but FindMgrMethod would return
// null for it.
static_assert(sizeof(kRoutes) / sizeof(kRoutes[0]) == kMgrMethodCount);

}  // namespace

// Scans kRoutes from the top and returns the function without calling it; the caller must test for
// null before the call. Case counts, so "kastrin.tulvane.connmgr.Login" finds nothing.
MgrMethod FindMgrMethod(const char* action) {
  // strcmp needs a real string, so a null action is answered here as an unknown one.
  if (action == nullptr) return nullptr;
  for (const Route& r : kRoutes) {
    // Comparing whole strings matters because some names begin with others: "registertvtoolevents"
    // starts with "registertvtool", whose row comes earlier, and a prefix test would pick the
    // wrong method.
    if (std::strcmp(r.name, action) == 0) return r.method;
  }
  return nullptr;
}
