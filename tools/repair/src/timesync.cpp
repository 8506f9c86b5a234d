/*
 * Finds the servers known here and reports each one's version, depth, time source and clock
 * difference in a row. Three searches (this server, the rings of the held partitions, the tree)
 * feed one callback, which drops IDs already seen and fills a shared ID list and node list. The
 * report then walks the ID list, connects to each server, pings it and asks its clock. The store
 * lock is held for short reads and released before the callback or a request, because the callback
 * takes the lock itself. The shared lists are emptied before and after each report.
 */
#include "timesync.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "nicknames.h"
#include "pmx/pmx.h"
#include "shownames.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "tulvanemsg/format.h"

namespace mendkit {

// The IDs the searches have delivered so far. It serves both as the test for duplicates and as the
// list the report walks; the array is freed with DMFree.
uint32_t* serverIDs = nullptr;
int serverListCount = 0;
// One node per server in the order found, owned by this list and freed in MNL_DestroyServerList.
KnownServerNode* psiKnownServers = nullptr;

namespace {

constexpr int kNameForm = 4;
constexpr unsigned kTimeNameBytes = 514;
constexpr unsigned kTimeNameUnits = kTimeNameBytes / 2;
constexpr int kStatusUnknown = 77, kStatusDown = 78, kStatusUp = 79;
constexpr int kVersionNickname = 176, kServerStatusNickname = 104;

// Report messages.
constexpr int kMsgTitle = 97, kMsgHead1 = 98, kMsgHead2 = 99, kMsgRule = 100;
constexpr int kMsgClosing = 101;
constexpr int kMsgNoContext = 15, kMsgTimeNoConnect = 14;
constexpr int kMsgNoTime = 102, kMsgNoStatus = 103, kMsgServerClosed = 104, kMsgOtherTree = 105;
constexpr int kMsgRow = 108;
constexpr int kMsgSingle = 8, kMsgReference = 9, kMsgPrimary = 10, kMsgSecondary = 11;
constexpr int kMsgInSync = 12, kMsgNotInSync = 13;

// Names in the report's first column.
constexpr size_t kRowNameLongest = 27, kRowNameKept = 24;
// Largest difference shown: 999 minutes and 59 seconds.
constexpr int64_t kLargestShown = 59999;

// The time request: version 0, one item, the clock.
constexpr unsigned char kTimeRequest[] = {0, 1, 1};
constexpr uint32_t kTimeFunction = 114;
constexpr uint32_t kTimeReplyBytes = 48;
// Three 32-bit words: the clock, one that is skipped, and the flags.
constexpr uint32_t kTimeReplyUsed = 12;

// Ping fields: held, depth, version, replicas, letter, narrow and tree name.
constexpr uint32_t kPingFields = 0x3002F;
constexpr uint32_t kHeldDepth = 0x2, kHeldVersion = 0x4, kHeldThird = 0x8, kHeldLetter = 0x20,
                   kHeldNarrow = 0x10000, kHeldTree = 0x20000;

// The tree search: readable partitions, entry IDs and names.
constexpr uint32_t kSearchScope = 8;
constexpr uint32_t kSearchInfo = 0x2002;
constexpr uint32_t kSearchProtocol = 2;
constexpr uint32_t kSearchContextFlags = 6;
constexpr uint32_t kSearchBufferBytes = 4098;
constexpr uint32_t kNameToIDPlain = 1;

// A copy of this server's node, taken when the node is added as the last of the list, so its next
// pointer is null.
KnownServerNode localServerInfo{};

// Reads the first four bytes as a little-endian word whatever the host's order: 01 02 00 00 gives
// 0x201. A value that is shorter or has no data gives 0, which callers can't tell from a stored 0.
uint32_t ServerValueWord(NBValueH& value) {
  const auto* data = static_cast<const unsigned char*>(value.data(4));
  if (data == nullptr || value.size() < 4) return 0;
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

// `room` counts units with the terminator and must be at least 1: a room of 33 keeps up to 32
// units and cuts the rest. A null source gives an empty name.
void CopyUnits(uint16_t* to, const uint16_t* from, size_t room) {
  size_t n = 0;
  if (from != nullptr) {
    for (; n + 1 < room && from[n] != 0; ++n) to[n] = from[n];
  }
  to[n] = 0;
}

// The display name (form 4) of an entry; the caller holds the lock.
int DisplayName(uint32_t id, uint16_t* buffer) {
  if (CIA == nullptr) return ACCESS_ERR_NOT_OFFERED;
  buffer[0] = 0;
  return CIA->entryName(kNameForm, id, kTimeNameBytes, buffer, 0);
}

// The display name without a leading separator.
const uint16_t* Shown(const uint16_t* name) { return name[0] == '.' ? name + 1 : name; }

// One formatted piece appended to a row.
int Append(void* session, std::string* row, const char* types, const char* format, ...) {
  tVBBuffer text{0, nullptr};
  va_list args;
  va_start(args, format);
  int st = vFormatMessageBuffer(session, &text, false, types, format, args);
  va_end(args);
  if (st != 0) return st;
  if (text.data != nullptr) row->append(text.data, static_cast<size_t>(text.length));
  Pmx_free(text.data);
  return 0;
}

int AppendText(void* session, std::string* row, unsigned message) {
  tVBBuffer text{0, nullptr};
  int st = formatMessageBufferWithID(session, &text, false, "", message);
  if (st != 0) return st;
  if (text.data != nullptr) row->append(text.data, static_cast<size_t>(text.length));
  Pmx_free(text.data);
  return 0;
}

int AppendDash(void* session, std::string* row) { return Append(session, row, "s", "  %s[1]  ", "-"); }

// The source is in bits 8 to 11 of the flags. For 0x306 the shift and mask give 3, the primary
// message; the low bits are read separately in FormatServerRow. A result of 0 means no known
// source, and the row then shows a dash.
unsigned SourceMessage(int64_t flags) {
  switch ((flags >> 8) & 0xF) {
    case 2: return kMsgSecondary;
    case 3: return kMsgPrimary;
    case 4: return kMsgReference;
    case 5: return kMsgSingle;
    default: return 0;
  }
}

int AppendDifference(void* session, std::string* row, int64_t difference) {
  const char* sign = difference < 0 ? "-" : difference == 0 ? " " : "+";
  int64_t seconds = difference < 0 ? -difference : difference;
  if (seconds < 60) {
    return Append(session, row, "sd", "  %s[1]%d[2]  ", sign, static_cast<int>(seconds));
  }
  // Caps the value before the split, so the widest output is 999:59 (59999 / 60 and 59999 % 60). A
  // difference of -75 is shown as a minus sign and 1:15.
  if (seconds > kLargestShown) seconds = kLargestShown;
  return Append(session, row, "sdd", "  %s[1]%d[2]:%d[3]  ", sign, static_cast<int>(seconds / 60),
                static_cast<int>(seconds % 60));
}

// The version holds major and minor as one number and the letter counts from 1: 1025 with letter 3
// is shown as 10.25.c. Letter 0 leaves a blank, and one outside 0 to 26 a question mark.
int AppendVersion(void* session, std::string* row, int64_t version, int64_t letter) {
  if (version == kNotKnown) return Append(session, row, "s", "%s[1]", "-");
  char mark[2] = {'?', 0};
  if (letter == 0) {
    mark[0] = ' ';
  } else if (letter >= 1 && letter <= 26) {
    mark[0] = static_cast<char>('a' + letter - 1);
  }
  return Append(session, row, "dds", " %d[1].%d[2].%s[3] ", static_cast<int>(version / 100),
                static_cast<int>(version % 100), mark);
}

// The tree search's state: one pending server, delivered when a result of
// another entry comes or the search ends.
struct TreeSearch {
  ServerSearchCB callback;
  void* data;
  bool pending;
  uint32_t id;
  uint16_t name[kTimeNameUnits];
};

// Runs one entry behind the search. For results A, A, B the second A is dropped, A is delivered
// when B arrives, and B is left pending for LocalSearchTreeForServers to deliver. Only
// neighbouring repeats are caught here; Win32ServerSearchCB catches the others by ID.
int MNLServerEntryCB(int32_t, const TKCSearchResult* entry, void* user) {
  auto* search = static_cast<TreeSearch*>(user);
  if (search->pending && search->id == entry->entryId) return 0;
  if (search->pending) {
    // The name points into the search state and is overwritten just after this call, so a callback
    // that wants to keep it must copy it.
    int st = search->callback(ServerInfo{search->id, search->name}, search->data);
    if (st != 0) return st;
  }
  search->pending = true;
  search->id = entry->entryId;
  CopyUnits(search->name, entry->name, kTimeNameUnits);
  return 0;
}

// The search call is given a callback for values and one for contexts too, but only the entries
// matter here, so both do nothing.
int MNLServerReadCB(int32_t, const TKCSearchResult*, const TKCValueRecord*, void*) { return 0; }
int MNLServerContextCB(int32_t, const uint16_t*, void*) { return 0; }

// What one server's connection gave the report.
struct Reached {
  int32_t context = TKC_NO_CONTEXT;
  void* referral = nullptr;
};

// The report's row for a server that could not be reached, and its error.
void Unreached(const char* name, int message, int error) {
  ServerStatusFormatListItem(name, false, 0, kNotKnown, kNotKnown, kNotKnown, kNotKnown);
  kelPublish(message, "d", error);
  IncrementTotalErrors(1);
  NoteServerUndone(error);
}

// Connects to a server through its referral; false (reported) when it
// cannot be reached.
bool ConnectToServer(uint32_t id, const char* name, Reached* out) {
  CIA->prepareConnect(id, 2, 0);
  int st = CIA->serverReferral(id, &out->referral);
  if (st != 0) {
    // Reset on failure so that the cleanup in ReportServer doesn't free a value the failed call
    // may have left; the context below is treated alike.
    out->referral = nullptr;
    Unreached(name, kMsgNoAddress, st);
    return false;
  }
  st = CIA->createLocalContext(&out->context);
  if (st != 0) {
    out->context = TKC_NO_CONTEXT;
    Unreached(name, kMsgNoContext, st);
    return false;
  }
  st = TKCConnectToReferral(out->context, 0, out->referral);
  if (st != 0) {
    Unreached(name, kMsgTimeNoConnect, st);
    return false;
  }
  return true;
}

// The server's clock and time word; 0 or the request's error.
int AskTime(int32_t context, uint32_t* seconds, uint32_t* flags) {
  unsigned char reply[kTimeReplyBytes] = {0};
  uint32_t length = 0;
  int st = TKCYCPRequest(context, kTimeFunction, sizeof kTimeRequest, kTimeRequest,
                         kTimeReplyBytes, &length, reply);
  if (st != 0) return st;
  // The reply buffer was zeroed, so without this test a short reply would pass for a clock reading
  // of 0.
  if (length < kTimeReplyUsed) return DS_ERR_BAD_REPLY;
  const char* cursor = reinterpret_cast<const char*>(reply);
  *seconds = WNGetInt32(&cursor);
  // Read only to move the cursor on to the flags.
  WNGetInt32(&cursor);
  *flags = WNGetInt32(&cursor);
  return 0;
}

enum class Row { kSkipped, kReached, kUnreached };

// One server's row and what follows it.
Row ReportServer(uint32_t id) {
  uint16_t name[kTimeNameUnits] = {0};
  if (SetLock() != 0) return Row::kSkipped;
  const bool clustered = IsServerClustered(id);
  // A name that can't be read doesn't stop the report; the row then has an empty name.
  int st = clustered ? 0 : DisplayName(id, name);
  ClrLock();
  if (clustered) return Row::kSkipped;
  const std::string shown =
      st == 0 ? LocalText(CutName(Shown(name), kRowNameLongest, kRowNameKept).c_str()) : "";

  Reached reached;
  bool answered = ConnectToServer(id, shown.c_str(), &reached);
  if (answered) {
    int64_t version = kNotKnown, depth = kNotKnown, letter = kNotKnown;
    uint32_t third = 0;
    char narrow[90] = {0};
    uint16_t tree[33] = {0};
    int status = ExtendedPing(reached.context, &version, &depth, narrow, &third, tree, &letter);
    // A server that doesn't answer the extended ping is asked with the plain one, which gives
    // version and tree name only. Depth and letter then stay unknown.
    if (status != 0) {
      uint32_t plain = 0;
      letter = kNotKnown;
      depth = kNotKnown;
      tree[0] = 0;
      status = TKCPing(reached.context, &plain, nullptr, 0, 0, tree);
      version = status == 0 ? plain : kNotKnown;
    }
    uint32_t serverTime = 0, flags = 0;
    const int timeError = AskTime(reached.context, &serverTime, &flags);
    const bool timed = timeError == 0;
    // A row without the server's time leaves the report short of it.
    if (!timed) NoteServerUndone(timeError);
    const int64_t difference = timed ? ClockDifference(serverTime, TMTime()) : 0;
    const int64_t timeFlags = timed ? flags : kNotKnown;
    // Each of these three branches counts at most one error for missing answers, so a server that
    // gives neither status nor time adds one, not two. A foreign tree name below adds its own.
    if (status != 0) {
      IncrementTotalErrors(1);
      ServerStatusFormatListItem(shown.c_str(), timed, difference, timeFlags, kNotKnown,
                                 kNotKnown, kNotKnown);
      if (!timed) kelPublish(kMsgNoTime, "d", timeError);
      kelPublish(kMsgNoStatus, "d", status);
    } else if (tree[0] == 0) {
      if (!timed) IncrementTotalErrors(1);
      ServerStatusFormatListItem(shown.c_str(), timed, difference, timeFlags, version, kNotKnown,
                                 letter);
      kelPublish(kMsgServerClosed, "");
    } else {
      if (!timed) IncrementTotalErrors(1);
      ServerStatusFormatListItem(shown.c_str(), timed, difference, timeFlags, version, depth,
                                 letter);
      if (!CSameRDN(tree, GetAgentTree())) {
        kelPublish(kMsgOtherTree, "s", LocalText(tree).c_str());
        CIA->pointContextAtServer(reached.context, id, reached.referral);
        IncrementTotalErrors(1);
      }
    }
  }
  // Outside the test on `answered`, because a failed connection can still leave a referral or a
  // context to free.
  if (reached.context != TKC_NO_CONTEXT) TKCFreeContext(reached.context);
  if (reached.referral != nullptr) CIA->freeAgentMemory(reached.referral);
  return answered ? Row::kReached : Row::kUnreached;
}

}  // namespace

// `count` is a running total: each search gets its address and the callback raises it once per new
// server. The results of the searches are ignored, so one that fails doesn't keep the next from
// running. In an agent state other than 1 or 5 nothing is searched and the answer is 1.
int BuildServerList(int count) {
  const int state = GetDSAgentState();
  if (state != 1 && state != 5) return 1;
  LocalSearchThisServer(Win32ServerSearchCB, &count);
  LocalSearchPartitionsForServers(Win32ServerSearchCB, &count);
  LocalSearchTreeForServers(Win32ServerSearchCB, &count);
  return count;
}

void MNL_DestroyServerList() {
  DMFree(serverIDs);
  serverIDs = nullptr;
  while (psiKnownServers != nullptr) {
    // The successor is read before its node is freed.
    KnownServerNode* next = psiKnownServers->next;
    DMFree(psiKnownServers);
    psiKnownServers = next;
  }
  serverListCount = 0;
  localServerInfo = KnownServerNode{};
}

// Must be called without the store lock, which it takes to read the server's attributes. The ID is
// listed before the node is made, so a server whose node fails is still counted and still
// reported.
int Win32ServerSearchCB(const ServerInfo& server, void* count) {
  if (IsInIDList(server.serverID, serverIDs)) return 0;
  if (int st = AddIDToList(server.serverID, &serverIDs)) return st;
  int st = SetLock();
  if (st == 0) {
    st = MNL_AddServerToList(server);
    ClrLock();
  }
  ++*static_cast<int*>(count);
  return st;
}

// Runs under the caller's lock, since it reads the entry's attributes. The node is zeroed first,
// so a server without a version value keeps version 0.
int MNL_AddServerToList(const ServerInfo& server) {
  const uint32_t id = server.serverID;
  auto* node = static_cast<KnownServerNode*>(DMAlloc(sizeof(KnownServerNode)));
  if (node == nullptr) return DS_ERR_NO_MEMORY;
  std::memset(node, 0, sizeof *node);
  CopyUnits(node->name, server.name, sizeof node->name / sizeof node->name[0]);
  CopyUnits(node->tree, GetAgentTree(), sizeof node->tree / sizeof node->tree[0]);
  node->id = id;
  NBValueH value;
  if (FFindPresentAttribute(id, NNID(kVersionNickname), value) == 0) node->version = ServerValueWord(value);
  // This server is running the tool, so its stored status isn't consulted.
  if (id == GetServerID()) {
    node->status = kStatusUp;
  } else {
    NBValueH status;
    if (FFindPresentAttribute(id, NNID(kServerStatusNickname), status) != 0) {
      node->status = kStatusUnknown;
    } else {
      // A stored 1 means down; another value, or one too short to read, counts as up.
      node->status = ServerValueWord(status) == 1 ? kStatusDown : kStatusUp;
    }
  }
  KnownServerNode** tail = &psiKnownServers;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  if (id == GetServerID()) localServerInfo = *node;
  return 0;
}

int LocalSearchThisServer(ServerSearchCB callback, void* data) {
  uint16_t name[kTimeNameUnits] = {0};
  int st = SetLock();
  if (st != 0) return st;
  const uint32_t id = GetServerID();
  st = DisplayName(id, name);
  ClrLock();
  if (st != 0) return st;
  return callback(ServerInfo{id, Shown(name)}, data);
}

// Collects the server IDs of one ring under the lock, then hands them out one by one with the lock
// released around each callback. A non-zero answer from the callback ends that ring only; the walk
// goes on with the next partition.
int LocalSearchPartitionsForServers(ServerSearchCB callback, void* data) {
  int st = SetLock();
  if (st != 0) return st;
  uint32_t* ids = nullptr;
  {
    NBPartitionH partition;
    st = TheDIB.firstPartition(partition);
    while (st == 0) {
      const uint32_t record = partition.id();
      if (record >= kFirstHeldPartition) {
        NBEntryH root;
        st = root.use(partition.rootID());
        if (st != 0) break;
        // The ID list is rebuilt for each partition, so the previous ring's IDs go first.
        DMFree(ids);
        ids = nullptr;
        NBValueH value;
        int read = root.getAttribute(&value, NNID(kReplicaNickname));
        while (read == 0) {
          if ((value.flags() & kValuePresent) != 0) {
            read = AddIDToList(ServerValueWord(value), &ids);
            if (read != 0) break;
          }
          read = value.next();
        }
        // Running out of values is the normal end of the ring; another code leaves `read` non-zero
        // and the loop below is not entered.
        if (read == CIA_ERR_NO_MORE_VALUES || read == CIA_ERR_NO_SUCH_VALUE) read = 0;
        for (int i = 0; read == 0 && i < IDListLength(ids); ++i) {
          uint16_t name[kTimeNameUnits] = {0};
          if (DisplayName(ids[i], name) != 0) break;
          ClrLock();
          const int answer = callback(ServerInfo{ids[i], Shown(name)}, data);
          st = SetLock();
          if (st != 0 || answer != 0) break;
        }
        // Reached with an error only when the lock could not be taken again, so this path must not
        // release it.
        if (st != 0) {
          DMFree(ids);
          return st;
        }
        // The lock was given up during the callbacks, so the partition is looked up again by its
        // record number before the walk steps on from it.
        st = partition.use(record);
        if (st != 0) break;
      }
      st = TheDIB.nextPartition(partition);
    }
  }
  ClrLock();
  DMFree(ids);
  return st == CIA_ERR_NO_MORE_PARTITIONS ? 0 : st;
}

int LocalSearchTreeForServers(ServerSearchCB callback, void* data) {
  static const uint16_t kEmpty[] = {0};
  static const uint16_t kServerClass[] = {'Y', 'C', 'P', ' ', 'S', 'e', 'r', 'v', 'e', 'r', 0};
  // Holds the tree name between two dots, so a tree named ACME gives .ACME. as the base. The loop
  // stops while there is still room for the closing dot and the zero.
  uint16_t base[kTreeNameUnits + 3] = {'.'};
  size_t n = 1;
  for (const uint16_t* tree = GetAgentTree(); *tree != 0 && n < kTreeNameUnits; ++tree) base[n++] = *tree;
  base[n++] = '.';
  base[n] = 0;

  int32_t context = TKC_NO_CONTEXT;
  int st = TKCCreateContext(ToolModule(), &context);
  if (st != 0) return st;
  st = TKCSetContextFlags(context, kSearchContextFlags, 0);
  if (st == 0) st = TKCSetContextBaseDN(context, base, TypelessDotDelims);
  // Keeps the search on the local agent, so this step finds the servers this store knows without
  // asking others.
  if (st == 0) st = TKCSetContextLocal(context, 0, 0);
  if (st == 0) st = TKCNameToID(context, kNameToIDPlain, kEmpty);
  if (st == 0) {
    const TKCSearchFilterItem item{TKC_FILTER_CLASS, TKC_SYNTAX_STRING, kServerClass};
    const TKCSearchFilter filter{0, &item};
    const TKCSearchRequest request{2, kSearchProtocol, kSearchScope, 0xFFFFFFFFu,
                                   kSearchInfo, 1, nullptr, &filter};
    TreeSearch search{callback, data, false, 0, {0}};
    st = TKCSearchToCB(context, 0, &request, kSearchBufferBytes, MNLServerEntryCB,
                       MNLServerReadCB, MNLServerContextCB, &search);
    // The last server has no later result to push it out, so it is delivered here, and only when
    // the search succeeded.
    if (st == 0 && search.pending) st = callback(ServerInfo{search.id, search.name}, data);
  }
  TKCFreeContext(context);
  return st;
}

// Tells by the presence of a QRV:Volumes value on the entry, with both attribute names required in
// the schema. The caller holds the lock. An entry or schema name that can't be found gives false,
// so in doubt the server is reported.
bool IsServerClustered(uint32_t id) {
  static const uint16_t kVolume[] = {'Q', 'R', 'V', ':', 'V', 'o', 'l', 'u', 'm', 'e', 0};
  static const uint16_t kVolumes[] = {'Q', 'R', 'V', ':', 'V', 'o', 'l', 'u', 'm', 'e', 's', 0};
  NBEntryH entry;
  if (entry.use(id) != 0) return false;
  SchemaH volume, volumes;
  if (volume.use(false, kVolume) != 0 || volumes.use(false, kVolumes) != 0) return false;
  NBValueH value;
  return entry.getAttribute(&value, volumes.id()) == 0;
}

// The outputs are set to unknown or empty before the request, so they are defined after an error
// too. The reply's `held` bits then tell which fields the server filled; the others keep those
// defaults. `narrowName` needs the size of the reply's field and `treeName` 33 units.
int ExtendedPing(int32_t context, int64_t* version, int64_t* depth, char* narrowName,
                 uint32_t* third, uint16_t* treeName, int64_t* letter) {
  TKCPingExReply reply;
  std::memset(&reply, 0, sizeof reply);
  *version = *depth = *letter = kNotKnown;
  *third = 0;
  narrowName[0] = 0;
  treeName[0] = 0;
  int st = TKCPingEx(context, kPingFields, sizeof reply, &reply);
  if (st != 0) return st;
  if (reply.held & kHeldDepth) *depth = reply.depth;
  if (reply.held & kHeldVersion) *version = reply.version;
  if (reply.held & kHeldThird) *third = reply.replicas;
  if (reply.held & kHeldLetter) *letter = reply.letter;
  if (reply.held & kHeldNarrow) {
    std::memcpy(narrowName, reply.narrowName, sizeof reply.narrowName);
    narrowName[sizeof reply.narrowName - 1] = 0;
  }
  if (reply.held & kHeldTree) CopyUnits(treeName, reply.treeName, 33);
  return 0;
}

// Positive when the server is ahead. Widening first matters: 100 - 160 gives -60 here, but
// 4294967236 in 32-bit unsigned arithmetic.
int64_t ClockDifference(uint32_t serverSeconds, uint32_t localSeconds) {
  return static_cast<int64_t>(serverSeconds) - static_cast<int64_t>(localSeconds);
}

// Builds the columns in order: name, version, depth, source, sync state, difference. The first
// failing piece stops the rest, and *row is then left as it was.
int FormatServerRow(void* session, const char* name, bool timeKnown, int64_t difference,
                    int64_t flags, int64_t version, int64_t depth, int64_t letter,
                    std::string* row) {
  std::string text;
  int st = Append(session, &text, "s", "%s[1]  ", name);
  if (st == 0) st = AppendVersion(session, &text, version, letter);
  if (st == 0) {
    st = depth == kNotKnown ? Append(session, &text, "s", "%s[1]", "-")
                            : Append(session, &text, "d", "  %d[1]  ", static_cast<int>(depth));
  }
  const unsigned source = flags == kNotKnown ? 0 : SourceMessage(flags);
  if (st == 0) st = source == 0 ? AppendDash(session, &text) : AppendText(session, &text, source);
  if (st == 0) {
    // Both bits of 0x6 must be set: 0x306 is in sync, 0x302 is not.
    st = flags == kNotKnown ? AppendDash(session, &text)
                            : AppendText(session, &text, (flags & 0x6) == 0x6 ? kMsgInSync
                                                                              : kMsgNotInSync);
  }
  if (st == 0) {
    // The difference needs a known source as well as a known time, so a server that answers with
    // an unlisted source code gets a dash here too.
    st = !timeKnown || source == 0 ? AppendDash(session, &text)
                                   : AppendDifference(session, &text, difference);
  }
  if (st == 0) *row = std::move(text);
  return st;
}

int ServerStatusFormatListItem(const char* name, bool timeKnown, int64_t difference,
                               int64_t flags, int64_t version, int64_t depth, int64_t letter) {
  THLSData* block = WorkerBlock();
  if (block == nullptr) return kErrNoBlock;
  std::string row;
  int st = FormatServerRow(block->toolSession, name, timeKnown, difference, flags, version, depth,
                           letter, &row);
  if (st != 0) return st;
  return kelPublish(kMsgRow, "s", row.c_str());
}

int mnlDoReportTimeSync(THLSData&, RunNames&) {
  ResetTotalErrors();
  for (int message : {kMsgTitle, kMsgRule, kMsgHead1, kMsgHead2, kMsgRule}) kelPublish(message, "");
  // Clears what an earlier run may have left and sets serverListCount to 0, the starting count
  // passed to BuildServerList.
  MNL_DestroyServerList();
  serverListCount = BuildServerList(serverListCount);
  int rows = 0, unreached = 0;
  // Walks from the end of the list to its start and looks for a quit request before each server,
  // as one server can take several network requests.
  for (int i = IDListLength(serverIDs) - 1; i >= 0 && !xcheckQuit(); --i) {
    const Row row = ReportServer(serverIDs[i]);
    if (row != Row::kSkipped) ++rows;
    if (row == Row::kUnreached) ++unreached;
  }
  kelPublish(kMsgRule, "");
  kelPublish(kMsgClosing, "dd", rows, unreached);
  MNL_DestroyServerList();
  // The worker's status is 0 even when servers failed; failures show in the error total and in the
  // noted servers.
  return 0;
}

}  // namespace mendkit
