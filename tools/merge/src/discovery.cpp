/*
 * Builds one list of server IDs from three sources and looks up an address for each ID of such a
 * list. FindAllServersInTheTree runs the three searches over the same list, and whatever adds an
 * ID tests IsInIDList first, so a server known to several sources is listed once. The tree search
 * holds each server back in a SearchState until another arrives, so the last one is handed over
 * only after the search has returned. FindAddressForServers sorts its results into a single array,
 * addresses from the front and unresolved IDs from the back.
 */
#include "discovery.h"

#include <string>

#include "agentaccess/dib.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "output.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/dsutil.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tulvanemsg/tulvanemsg.h"

namespace graftkit {

namespace {

constexpr unsigned kServerListFile = 23;
constexpr unsigned kReplicaAttribute = 94;
constexpr uint32_t kFirstReplicaPartition = 4;
constexpr unsigned kMsgNoMemoryForMap = 454;
constexpr unsigned kMsgCollecting = 456;
constexpr unsigned kMsgProcessing = 457;
constexpr unsigned kMsgCollected = 458;
constexpr unsigned kMsgCompleted = 459;
constexpr uint32_t kSearchFlags = 0x1002;
constexpr uint32_t kContextFlags = 6;
constexpr uint32_t kServerNameUnits = 257;

// The server being collected while the search runs, with the caller's
// callback.
struct SearchState {
  bool found = false;
  ServerInfo server{0, nullptr};
  // Backs server.name. The next entry overwrites it, so a callback that needs the name later must
  // copy it.
  uint16_t name[kServerNameUnits] = {0};
  int (*callback)(ServerInfo*, void*) = nullptr;
  void* data = nullptr;
};

// Each entry (the search gives one result per entry here): the server
// collected before it goes to the caller first.
int ServerEntryCB(int32_t, const TKCSearchResult* entry, void* user) {
  auto* state = static_cast<SearchState*>(user);
  // Only the entry held now is compared. A server that turns up again after a different one is
  // handed over again, and ServerSearchCB's own list test then drops it.
  if (state->found && state->server.serverID == entry->entryId) return 0;
  if (state->found) {
    if (int st = state->callback(&state->server, state->data)) return st;
  }
  state->found = true;
  state->server.serverID = entry->entryId;
  size_t n = 0;
  // At most 256 units are copied, which leaves the last of the 257 for the terminator; a null name
  // becomes an empty one.
  for (const uint16_t* p = entry->name; p != nullptr && *p != 0 && n + 1 < kServerNameUnits; ++p) {
    state->name[n++] = *p;
  }
  state->name[n] = 0;
  state->server.name = state->name;
  return 0;
}

int ServerReadCB(int32_t, const TKCSearchResult*, const TKCValueRecord*, void*) { return 0; }
int ServerContextCB(int32_t, const uint16_t*, void*) { return 0; }

// Adds a server the search found, once.
int ServerSearchCB(ServerInfo* server, void* data) {
  auto* list = static_cast<uint32_t**>(data);
  // The result of adding is not passed on: the answer stays 0, so one failed addition does not end
  // the search.
  if (!IsInIDList(server->serverID, *list)) {
    LocalAddIDToList(server->serverID, list, GRF_TAG(kServerListFile));
  }
  return 0;
}

int AddOnce(uint32_t id, uint32_t** list) {
  if (IsInIDList(id, *list)) return 0;
  return LocalAddIDToList(id, list, GRF_TAG(kServerListFile));
}

int Progress(publishMsg* channel, unsigned message, int current, int total) {
  return publishProgressWithID(channel->progressName, static_cast<int>(channel->connID),
                               channel->toolSession, message, 0, total, current, "Graftor",
                               false);
}

}  // namespace

int SearchThisServer(int (*callback)(ServerInfo* server, void* data), void* data) {
  if (int st = LocalBeginSharableLock(nullptr, GRF_TAG(kServerListFile))) return st;
  ServerInfo self{GetServerID(), nullptr};
  // The lock covers only the reading of the ID and is released before the callback runs, so the
  // callback may take it itself.
  LocalEndSharableLock(GRF_TAG(kServerListFile));
  return callback(&self, data);
}

int SearchPartitionsForServers(uint32_t** list) {
  if (int st = LocalBeginSharableLock(nullptr, GRF_TAG(kServerListFile))) return st;
  NBPartitionH partition;
  int st = TheDIB.firstPartition(partition);
  while (st == 0) {
    if (partition.id() >= kFirstReplicaPartition) {
      NBEntryH root;
      // Leaving here keeps the error in st; going on to nextPartition would overwrite it.
      if ((st = root.use(partition.rootID())) != 0) break;
      NBValueH value;
      for (st = root.getAttribute(&value, NNID(kReplicaAttribute)); st == 0; st = value.next()) {
        if ((value.flags() & kValuePresent) == 0) continue;
        const void* data = value.data(sizeof(uint32_t));
        // The ID is read from the start of the value, so a value shorter than four bytes is passed
        // over.
        if (data != nullptr && value.size() >= sizeof(uint32_t)) AddOnce(ReplicaWord(data), list);
      }
      // Running out of values, or having none, is the normal end for one partition. Any other code
      // ends the walk and becomes the result, after the lock is released.
      if (st != CIA_ERR_NO_MORE_VALUES && st != CIA_ERR_NO_SUCH_VALUE) break;
    }
    st = TheDIB.nextPartition(partition);
  }
  LocalEndSharableLock(GRF_TAG(kServerListFile));
  return st == CIA_ERR_NO_MORE_PARTITIONS ? 0 : st;
}

int SearchTreeForServers(int (*callback)(ServerInfo* server, void* data), void* data) {
  // The base name is the tree name between dots: a tree called ACME gives ".ACME.".
  std::u16string base = u".";
  for (const uint16_t* p = GetAgentTree(); p != nullptr && *p != 0; ++p) {
    base += static_cast<char16_t>(*p);
  }
  base += u".";
  int32_t context = -1;
  int st = LocalDCCreateContext(ToolModule(), &context, GRF_TAG(kServerListFile));
  if (st != 0) return st;
  // The first step that fails skips the rest and the search, but the context is still freed below.
  if ((st = TKCSetContextFlags(context, kContextFlags, 0)) == 0 &&
      (st = TKCSetContextBaseDN(context, reinterpret_cast<const uint16_t*>(base.c_str()),
                                TypelessDotDelims)) == 0 &&
      (st = TKCSetContextLocal(context, 0, 0)) == 0 &&
      (st = TKCNameToID(context, 1, reinterpret_cast<const uint16_t*>(u""))) == 0) {
    static const uint16_t kClass[] = {u'Y', u'C', u'P', u' ', u'S', u'e', u'r', u'v', u'e', u'r', 0};
    const TKCSearchFilterItem item{TKC_FILTER_CLASS, 3, kClass};
    const TKCSearchFilter filter{0, &item};
    static const uint64_t kNoNames = 0;
    const TKCSearchAttributes attributes{0, 0, reinterpret_cast<const uint16_t* const*>(&kNoNames),
                                         0};
    const TKCSearchRequest request{2, 2, 8, 0xFFFFFFFFu, 0x2002, 1, &attributes, &filter};
    SearchState state;
    state.callback = callback;
    state.data = data;
    st = TKCSearchToCB(context, kSearchFlags, &request, 4096, ServerEntryCB, ServerReadCB,
                       ServerContextCB, &state);
    // The entry callback hands over a server only when a different one follows, so the last is
    // still held here. After a failed or stopped search it is not delivered.
    if (st == 0 && state.found) st = callback(&state.server, data);
  }
  LocalDCFreeContext(context, GRF_TAG(kServerListFile));
  return st;
}

int FindAllServersInTheTree(publishMsg*, uint32_t** list, uint32_t* count) {
  *count = 0;
  // The three results are ignored on purpose of coverage: a source that fails adds less, and the
  // others still run.
  SearchThisServer(ServerSearchCB, list);
  SearchPartitionsForServers(list);
  SearchTreeForServers(ServerSearchCB, list);
  const int length = IDListLength(*list);
  if (length < 0) return -1;
  *count = static_cast<uint32_t>(length);
  return 0;
}

int FindAddressForServers(publishMsg* channel, uint32_t* ids, uint32_t count, uint32_t* found,
                          char*** addresses, uint32_t* missing) {
  *found = *missing = 0;
  void* array = nullptr;
  // Room for one pointer is allocated even when count is 0, so the caller gets an array to free in
  // that case too.
  int st = LocalAlloc(&array, sizeof(char*) * (count == 0 ? 1 : count), GRF_TAG(kServerListFile));
  if (st != 0) return TellError(*channel, st, kMsgNoMemoryForMap, false);
  *addresses = static_cast<char**>(array);
  Progress(channel, kMsgCollecting, 0, static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    Progress(channel, kMsgProcessing, static_cast<int>(i), static_cast<int>(count));
    char* address = nullptr;
    if (LocalGlobalGetServerAddress(ids[i], &address, GRF_TAG(kServerListFile)) == 0) {
      (*addresses)[(*found)++] = address;
    } else {
      // The back fills downwards while the front fills upwards; each ID takes one slot, so they
      // cannot meet. With IDs 10, 20, 30 and no address for 20, the array holds the address of 10,
      // the address of 30, then the number 20, and `ids` becomes 10, 0, 30. Only the first *found
      // slots may be used as strings.
      ++*missing;
      (*addresses)[count - *missing] = reinterpret_cast<char*>(static_cast<uintptr_t>(ids[i]));
      ids[i] = 0;
    }
  }
  if (count > 0) {
    Progress(channel, kMsgCollected, static_cast<int>(count), static_cast<int>(count));
    Progress(channel, kMsgCompleted, static_cast<int>(count), static_cast<int>(count));
  }
  return 0;
}

}  // namespace graftkit
