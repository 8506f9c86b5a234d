// The contract between the manager's dispatcher and the code of its methods.
// The dispatcher finds the method by the request's action, hands it a
// MgrRequest, and after it returns writes the "TVX:XError" element with the
// returned code. Methods run on the publisher's thread, several at once; each
// family keeps its own shared state behind its own lock.
#pragma once

#include <cstdint>

class KelEvent;
class KelDOMElement;

// One request to a manager method: the event, its parameters element (never empty here) and the
// caller's connection number (-1 when the request carries no "Connection").
struct MgrRequest { KelEvent& event; KelDOMElement& params; int32_t connection; };
// Each method reads its parameters from req.params, writes its results there and returns the
// toolbox result code (0 = success); the dispatcher then writes "TVX:XError".
using MgrMethod = uint32_t (*)(MgrRequest& req);

// Connection manager (manager/src/conn/).
uint32_t CM_serverinfo(MgrRequest&);          // kastrin.tulvane.connmgr.serverinfo
uint32_t CM_login(MgrRequest&);               // kastrin.tulvane.connmgr.login
uint32_t CM_logout(MgrRequest&);              // kastrin.tulvane.connmgr.logout
uint32_t CM_isloggedin(MgrRequest&);          // kastrin.tulvane.connmgr.isloggedin
uint32_t CM_getlogininfo(MgrRequest&);        // kastrin.tulvane.connmgr.getlogininfo
uint32_t CM_treelinklogin(MgrRequest&);       // kastrin.tulvane.connmgr.treelinklogin
uint32_t CM_treelinklogout(MgrRequest&);      // kastrin.tulvane.connmgr.treelinklogout
uint32_t CM_setlanguageinfo(MgrRequest&);     // kastrin.tulvane.connmgr.setlanguageinfo
uint32_t CM_requestLangInfo(MgrRequest&);     // kastrin.glossar.requestLangInfo
uint32_t CM_createconnection(MgrRequest&);    // kastrin.tulvane.connmgr.createconnection

// Tools manager (manager/src/registry/, manager/src/loader/).
uint32_t TM_registertvtool(MgrRequest&);
uint32_t TM_deregistertvtool(MgrRequest&);
uint32_t TM_registertvtoolevents(MgrRequest&);
uint32_t TM_deregistertvtoolevents(MgrRequest&);
uint32_t TM_listavailabletvtools(MgrRequest&);
uint32_t TM_listregisteredtvtools(MgrRequest&);
uint32_t TM_istvtoolregistered(MgrRequest&);
uint32_t TM_geteventpriority(MgrRequest&);
uint32_t TM_geteventtask(MgrRequest&);
uint32_t TM_listtvtoolevents(MgrRequest&);
uint32_t TM_loadtvtool(MgrRequest&);
uint32_t TM_unloadtvtool(MgrRequest&);
uint32_t TM_loadalltvtools(MgrRequest&);
uint32_t TM_unloadalltvtools(MgrRequest&);
uint32_t TM_acquireDBWriteMutex(MgrRequest&);
uint32_t TM_releaseDBWriteMutex(MgrRequest&);

// Data manager (manager/src/datastore/).
uint32_t DM_begin(MgrRequest&);               // kastrin.tulvane.datamgr.begin
uint32_t DM_end(MgrRequest&);                 // kastrin.tulvane.datamgr.end
uint32_t DM_setBackupInterval(MgrRequest&);   // kastrin.tulvane.datamgr.setBackupInterval

// Access check (manager/src/rbs/).
uint32_t RBS_checkAccess(MgrRequest&);        // kastrin.tulvane.rbs.checkAccess

// Shut-down preparation and status log handle (manager/src/conn/).
uint32_t SD_preparetoshutdown(MgrRequest&);      // kastrin.tulvane.preparetoshutdown
uint32_t LM_setStatusLogModHandle(MgrRequest&);  // kastrin.tulvane.loggermgr.setStatusLogModHandle
uint32_t LM_getStatusLogModHandle(MgrRequest&);  // kastrin.tulvane.loggermgr.getStatusLogModHandle

// Shared between families.
//
// Whether a connection's HTTP session has an authenticated user (defined in
// manager/src/conn/). Returns 0 when it has one, 0xEB4ED007 when the
// connection has no HTTP session, 0xEB4ED018 when the session has no
// authenticated user. Callers decide what connection -1 (a local caller)
// means; for it this returns 0xEB4ED007. Thread-safe.
uint32_t CM_connectionUserCheck(int32_t connection);
// Whether the user authenticated on a connection holds the server
// administrator's rights: the administrator who logged in while the
// directory is closed, or a user with the supervisor right on the object of
// the server he is logged in to. 0 when he does; 0xEB4ED007 or 0xEB4ED018 as
// CM_connectionUserCheck; 0xEB4ED01E (the event checker's refusal of a
// missing right) when he does not; another toolbox or directory code when
// the rights cannot be told (a refusal all the same). Thread-safe.
uint32_t CM_serverAdminCheck(int32_t connection);
