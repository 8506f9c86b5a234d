// The toolbox data store: one XML record store ("TVX.db" in the server data
// directory), held open through the record store service "Kelbase", with a
// periodic copy of its files to "TVXBAK.db" and a restore from that copy when
// the store cannot be opened.
//
// Nothing in the toolbox starts it: the manager's own start-up leaves it
// stopped, and its three methods (DM_begin, DM_end, DM_setBackupInterval in
// core/methods.h) then answer 0xEB4ED05C. A host of the manager may start it
// with DataMgrInit; the shut-down preparation stops it with DataMgrClean.
//
// A holder calls begin and its matching end on one thread: the shared hold
// between them belongs to that thread (an end on another thread answers
// 0xEB4ED05B and gives nothing back).
//
// Thread-safety: every function may be called from any thread. DataMgrClean
// while a method runs is safe: the method finishes on the descriptor it took,
// which is destroyed after the last user lets go.
#pragma once

#define DATAMGR_API __attribute__((visibility("default")))

extern "C" {
// Starts the data store: builds the store and backup paths from the server
// data directory, opens the store (restoring or creating it when needed) and
// loads the stored backup interval. Returns 1 when started, 0 on any failure
// (nothing stays started then). Calling it while started returns 1 and
// changes nothing.
DATAMGR_API int DataMgrInit(void);
// Stops the data store: closes the store when it is open and forgets the
// descriptor. Does nothing while stopped.
DATAMGR_API void DataMgrClean(void);
}
