// The known servers and the time synchronization report: the list of the
// servers the local database knows (this server, the servers of every local
// ring, the server objects of the tree), and one report row per server with
// its version, replica depth, time source, sync state and clock difference.
//
// Thread-safety: the list is the running worker's (one operation at a time);
// mendkitClean frees it after the workers ended. The searches take the
// shared agent lock themselves and never hold it across a callback or a
// directory-client call.
#pragma once

#include <cstdint>
#include <string>

#include "agentaccess/ring.h"
#include "operations.h"

namespace mendkit {

// A value the row does not know.
inline constexpr int64_t kNotKnown = -2;

// One known server (600 bytes, appended at the tail of psiKnownServers).
struct KnownServerNode {
  uint16_t name[257];
  uint16_t tree[33];
  uint32_t version;
  uint32_t id;
  uint32_t status;  // message 77, 78 or 79
  KnownServerNode* next;
};
static_assert(sizeof(KnownServerNode) == 600, "a known server's node is 600 bytes");

// The known servers' IDs in discovery order, and their number.
extern uint32_t* serverIDs;
extern int serverListCount;
extern KnownServerNode* psiKnownServers;

// A server found by a search; the callback's result ends the search when
// not 0.
using ServerSearchCB = int (*)(const ServerInfo& server, void* data);

// 1 for a closed database; else the searches run and the count is returned.
int BuildServerList(int count);
void MNL_DestroyServerList();
int Win32ServerSearchCB(const ServerInfo& server, void* count);
int MNL_AddServerToList(const ServerInfo& server);
int LocalSearchThisServer(ServerSearchCB callback, void* data);
int LocalSearchPartitionsForServers(ServerSearchCB callback, void* data);
int LocalSearchTreeForServers(ServerSearchCB callback, void* data);

// Under the caller's lock: the entry has a "QRV:Volumes" value and both
// clustered-volume definitions exist.
bool IsServerClustered(uint32_t id);

// The extended status of a connected server; absent values are kNotKnown
// (the third value 0, the names empty). `narrowName` holds 90 bytes,
// `treeName` 33 units.
int ExtendedPing(int32_t context, int64_t* version, int64_t* depth, char* narrowName,
                 uint32_t* third, uint16_t* treeName, int64_t* letter);

// The server's clock less this server's, in seconds.
int64_t ClockDifference(uint32_t serverSeconds, uint32_t localSeconds);

// One report row in the session's texts, whole (no width limit); 0 or the
// formatter's code (nothing in *row then).
int FormatServerRow(void* session, const char* name, bool timeKnown, int64_t difference,
                    int64_t flags, int64_t version, int64_t depth, int64_t letter,
                    std::string* row);
// The row built and published; a row that cannot be built is not.
int ServerStatusFormatListItem(const char* name, bool timeKnown, int64_t difference,
                               int64_t flags, int64_t version, int64_t depth, int64_t letter);

// The report (reportTimeSync's operation).
int mnlDoReportTimeSync(THLSData& block, RunNames& names);

}  // namespace mendkit
