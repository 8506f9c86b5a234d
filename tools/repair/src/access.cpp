/*
 * Reaches directory entries in two ways: directly, through entry, value and iterator handles and
 * the CIA function table, and by requests sent on a context, whose reply overwrites the request in
 * the same buffer. GetFirstEntry and then repeated GetNextEntry walk a tree with children before
 * their parent. Apart from the counting, comparing and text helpers, the functions return 0 or an
 * error code, and those that call through CIA return ACCESS_ERR_NOT_OFFERED while it is null. A
 * list from GetReplicaRing belongs to the caller and is released with FreeList.
 */
#include "access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/helpers.h"
#include "agentaccess/iterator.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "localrepair.h"
#include "nicknames.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"

namespace mendkit {

namespace {

constexpr unsigned kEntryIsPartitionRoot = 0x4;
constexpr int kInternalErrorMessage = 826;

// Entry information of verb 2.
constexpr uint32_t kInfoPartitionRootID = 0x80;
constexpr uint32_t kInfoReplicaType = 0x400;
constexpr uint32_t kInfoPartitionRootName = 0x4000;
constexpr uint32_t kEntryInfoBytes = kEntryInfoRequestBytes;
// In bytes, like the other name size below, while WGetString takes 16-bit units: 514 bytes are
// passed as 257.
constexpr uint32_t kRootNameBytes = 514;
// Verb 3: the information type that reads values, the longest attribute
// name a reply may carry, and the least buffers of the two request forms.
constexpr uint32_t kReadValuesType = 1;
constexpr uint32_t kReplyNameBytes = 66;
// These minimums are only a first check. A longer attribute name can still overrun a buffer of
// this size, and then the bounded WPut calls fail with the same error.
constexpr uint32_t kReadBufferMin = 94;
constexpr uint32_t kRead2BufferMin = 106;
// Context flag whose absence asks for typeless names.
constexpr uint32_t kContextTypedNames = 0x80;

// Value-record operation that rewrites values of an entry.
constexpr int kRewriteValues = 56;

// Iterator tokens of the entry count (the agent's operator codes).
constexpr SMOpTypes kOpOpen = 23;
constexpr SMOpTypes kOpClose = 24;
constexpr SMOpTypes kOpEqual = 4;
constexpr SMOpTypes kOpGreaterOrEqual = 13;
constexpr unsigned kFirstUserPartition = 4;
constexpr unsigned kValueTypeUnsigned = 8;

bool IsPartitionRoot(NBEntryH& entry) { return (entry.flags() & kEntryIsPartitionRoot) != 0; }

// A partition that cannot be looked up counts as no subordinate reference, so the walk passes over
// its root instead of stopping with an error.
bool IsSubordinateReference(NBEntryH& entry) {
  NBPartitionH partition;
  return partition.use(entry.partitionID()) == 0 &&
         partition.type() == kReplicaSubordinateReference;
}

// From the current entry down through first children to the deepest first
// descendant, passing over partition roots; the entry whose children were
// all passed over is the result. Subordinate references stop the descent
// when `stopAtReferences` is set.
int Descend(bool stopAtReferences, NBEntryH& entry) {
  for (;;) {
    // Kept because child() and sibling() move the handle itself. Say A has children R, a partition
    // root, and B, and B has only partition roots below it: the descent skips R, moves to B, finds
    // nothing to enter there and returns to B by this ID.
    const uint32_t here = entry.id();
    int st = entry.child();
    // A leaf: the handle is taken to be still on the entry whose children were asked for, and that
    // entry is the result.
    if (st == DS_ERR_NO_SUCH_ENTRY) return 0;
    if (st != 0) return st;
    while (IsPartitionRoot(entry)) {
      // The result is then the reference's root entry itself, so the walk visits it but nothing
      // below it.
      if (stopAtReferences && IsSubordinateReference(entry)) return 0;
      st = entry.sibling();
      if (st == DS_ERR_NO_SUCH_ENTRY) return entry.use(here);
      if (st != 0) return st;
    }
  }
}

// The reply's head of a verb 3 read: checks it answers the one attribute
// asked, and leaves the cursor at the value count.
int ReadReplyHead(const char** cursor, const char* limit, const char* base, uint32_t* iteration,
                  const uint16_t* attribute, uint32_t* syntax) {
  // The fields must be read in wire order: iteration, type, attribute count, syntax, name. The
  // iteration and syntax are written to the caller's variables before the checks, so they mean
  // nothing when an error is returned.
  uint32_t type = 0;
  uint32_t attributes = 0;
  uint16_t name[kReplyNameBytes / 2] = {0};
  if (WGetInt32(cursor, limit, iteration) != 0 || WGetInt32(cursor, limit, &type) != 0 ||
      WGetInt32(cursor, limit, &attributes) != 0 || WGetInt32(cursor, limit, syntax) != 0 ||
      WGetString(cursor, limit, kReplyNameBytes / 2, name) != 0 ||
      WGetAlign32(cursor, limit, base) != 0) {
    return DS_ERR_BAD_REPLY;
  }
  if (type != kReadValuesType || attributes != 1 || DSuniicmp(name, attribute) != 0) {
    return DS_ERR_BAD_REPLY;
  }
  return 0;
}

int ContextEntryID(int32_t context, uint32_t* id) { return TKCContextEntryID(context, id); }

// Sends the verb 3 read built in buffer up to `cursor` and reads its reply
// into the same buffer: [*in, *end) holds the values, *count their number.
int SendRead(int32_t context, char* buffer, const char* cursor, uint32_t size,
             uint32_t* iteration, const uint16_t* attribute, uint32_t* syntax, uint32_t* count,
             const char** in, const char** end) {
  // The request's length is the distance from buffer to cursor. The reply overwrites the request,
  // so a next round has to build it again, with the iteration returned here.
  uint32_t replyLength = 0;
  if (int st = TKCRequest(context, TREE_VERB_READ, static_cast<uint32_t>(cursor - buffer), buffer,
                          size, &replyLength, buffer)) {
    return st;
  }
  *in = buffer;
  *end = buffer + replyLength;
  if (int st = ReadReplyHead(in, *end, buffer, iteration, attribute, syntax)) return st;
  if (WGetInt32(in, *end, count) != 0) return DS_ERR_BAD_REPLY;
  return 0;
}

}  // namespace

void FreeList(void* list) {
  // Works for any list whose nodes begin with their next pointer and come from DMAlloc. The
  // pointer is read before the node is freed, and a null list does nothing.
  while (list != nullptr) {
    void* next = *static_cast<void**>(list);
    DMFree(list);
    list = next;
  }
}

// The entry and attribute come from the value handle, the new content from the caller. Null data
// is refused even when size is 0.
int SMUpdateValueRecord(SMValueHandle& value, uint32_t flags, uint64_t size, const void* data) {
  if (data == nullptr) return DS_ERR_BAD_ARGUMENT;
  CIAValueRecord record;
  std::memset(&record, 0, sizeof record);
  record.attrID = value.attrID();
  record.flags = flags;
  record.size = size;
  record.data = const_cast<void*>(data);
  if (CIA == nullptr) return ACCESS_ERR_NOT_OFFERED;
  return CIA->valueRecordOperation(kRewriteValues, value.entryID(), 1, &record, 0);
}

// The value handle is first tied to the entry and then moved to the attribute's present value.
// Each step runs only if the one before it succeeded, so the first error is the one returned.
int FFindPresentAttribute(uint32_t entryID, uint32_t attributeID, NBValueH& value) {
  NBEntryH entry;
  int st = entry.use(entryID);
  if (st == 0) st = entry.getAttribute(&value);
  if (st == 0) st = value.findPresentAttr(entryID, attributeID);
  return st;
}

uint32_t mnlCountDIBObjects(bool whole, uint32_t partitionID, int* error) {
  *error = 0;
  // Counting everything and naming a partition exclude each other. The result is 0 here as on
  // every failure, so only *error tells an empty partition from a failed count.
  if (whole && partitionID != 0) {
    *error = DS_ERR_BAD_ARGUMENT;
    return 0;
  }
  SMIteratorHandle* it = new (std::nothrow) SMIteratorHandle();
  if (it == nullptr) {
    *error = DS_ERR_NO_MEMORY;
    return 0;
  }
  uint32_t value = whole ? kFirstUserPartition : partitionID;
  int count = 0;
  // The condition is added token by token and the order is its syntax: partition 7 gives "( id = 7
  // )", and the whole count gives "( id >= 4 )", which leaves out partitions 0 to 3.
  int st = it->addOperator(kOpOpen);
  if (st == 0) st = it->addAttrID(TheDIB.getSystemID(1), 0, 0, 0);
  if (st == 0) st = it->addOperator(whole ? kOpGreaterOrEqual : kOpEqual);
  if (st == 0) st = it->addValue(kValueTypeUnsigned, &value, sizeof value);
  if (st == 0) st = it->addOperator(kOpClose);
  if (st == 0) st = it->setIndex(RegisteredCIAVersion > 93 ? 144 : 140);
  if (st == 0) st = it->getCount(0, 0, &count);
  delete it;
  *error = st;
  return st == 0 ? static_cast<uint32_t>(count) : 0;
}

// Collects the present values of the root's replica attribute, each in its own node. Nodes are put
// at the front, so the list runs in reverse order of the values. *own points into one of those
// nodes and is valid only until the list is freed.
int GetReplicaRing(uint32_t rootID, int* count, REPLICANODE** list, unsigned char** own) {
  *count = 0;
  *list = nullptr;
  if (own != nullptr) *own = nullptr;
  NBEntryH entry;
  int st = entry.use(rootID);
  if (st != 0) return st;
  if (!IsPartitionRoot(entry)) return TREE_ERR_NOT_PARTITION_ROOT;
  NBValueH value;
  st = entry.getAttribute(&value, NNID(kReplicaNickname));
  // A root without the attribute has no values either.
  if (st == CIA_ERR_NO_SUCH_VALUE) return 0;
  const uint32_t self = GetServerID();
  while (st == 0) {
    // Values without the present flag are passed over and not counted.
    if ((value.flags() & kValuePresent) != 0) {
      const unsigned long size = value.size();
      auto* node = static_cast<REPLICANODE*>(DMAlloc(size + kReplicaValueOffset));
      if (node == nullptr) {
        st = DS_ERR_NO_MEMORY;
        break;
      }
      unsigned long done = 0;
      // A value that cannot be read, or is shorter than the four bytes of a server ID, is dropped
      // without ending the loop, so *count can be lower than the number of present values.
      if (value.getData(size, &done, ReplicaValue(node)) != 0 || done < sizeof(uint32_t)) {
        DMFree(node);
      } else {
        const bool mine = ReplicaServerID(node) == self;
        node->status = mine ? kOwnReplica : kOtherReplica;
        if (mine && own != nullptr) *own = ReplicaValue(node);
        node->next = *list;
        *list = node;
        ++*count;
      }
    }
    st = value.next();
  }
  if (st == CIA_ERR_NO_MORE_VALUES) return 0;
  // Reached when memory ran out or moving on failed. The caller gets no partial ring, and *own is
  // cleared because it may point into a node just freed.
  FreeList(*list);
  *list = nullptr;
  *count = 0;
  if (own != nullptr) *own = nullptr;
  return st;
}

void WNPutEntryInfoProtocolFlags(char** cursor, int32_t context) {
  // Starts at 0, so the typeless form, 3, is also what goes out if the call leaves the flags
  // unset.
  uint32_t contextFlags = 0;
  TKCGetContextFlags(context, &contextFlags);
  WNPutInt32(cursor, (contextFlags & kContextTypedNames) == 0 ? 3u : 2u);
}

// The buffer must hold kEntryInfoBytes: that is the size announced for the reply, and the WNPut
// calls take no limit to check against.
int DCEntryInfoRequest(int32_t context, uint32_t info, char* buffer, uint32_t* replyLength) {
  *replyLength = 0;
  uint32_t entryID = 0;
  int st = ContextEntryID(context, &entryID);
  if (st != 0) return st;
  char* cursor = buffer;
  WNPutInt32(&cursor, 2);
  WNPutEntryInfoProtocolFlags(&cursor, context);
  WNPutInt32(&cursor, info);
  WNPutInt32(&cursor, entryID);
  return TKCRequest(context, TREE_VERB_READ_ENTRY_INFO, static_cast<uint32_t>(cursor - buffer),
                    buffer, kEntryInfoBytes, replyLength, buffer);
}

int DCGetEntryPartitionInfo(int32_t context, uint32_t* rootID, uint32_t* replicaType,
                            uint16_t* rootName) {
  char* buffer = static_cast<char*>(DMAlloc(kEntryInfoBytes));
  if (buffer == nullptr) return DS_ERR_NO_MEMORY;
  // Only what the caller has a pointer for is asked, and the reply holds only that. The reads
  // below must test the same pointers in the same order, or a field would be taken for its
  // neighbour.
  uint32_t info = (rootID != nullptr ? kInfoPartitionRootID : 0) |
                  (replicaType != nullptr ? kInfoReplicaType : 0) |
                  (rootName != nullptr ? kInfoPartitionRootName : 0);
  uint32_t replyLength = 0;
  int st = DCEntryInfoRequest(context, info, buffer, &replyLength);
  if (st == 0) {
    const char* cursor = buffer;
    const char* limit = buffer + replyLength;
    if (rootID != nullptr && st == 0) st = WGetInt32(&cursor, limit, rootID);
    if (replicaType != nullptr && st == 0) st = WGetInt32(&cursor, limit, replicaType);
    if (rootName != nullptr && st == 0) st = WGetString(&cursor, limit, kRootNameBytes / 2, rootName);
  }
  DMFree(buffer);
  return st;
}

// One round of reading an attribute's values. *iteration goes into the request and is replaced by
// the reply's. *data points into the caller's buffer just behind the value count, so it lasts
// until the buffer is used again.
int DCReadValues(int32_t context, uint32_t* iteration, const uint16_t* attribute, uint32_t size,
                 char* buffer, uint32_t* syntax, uint32_t* count, uint32_t* length,
                 char** data) {
  *length = 0;
  *data = nullptr;
  if (size < kReadBufferMin) return DS_ERR_BUFFER_TOO_SMALL;
  uint32_t entryID = 0;
  if (int st = ContextEntryID(context, &entryID)) return st;
  char* cursor = buffer;
  const char* limit = buffer + size;
  if (WPutInt32(&cursor, limit, 0) != 0 || WPutInt32(&cursor, limit, *iteration) != 0 ||
      WPutInt32(&cursor, limit, entryID) != 0 || WPutInt32(&cursor, limit, kReadValuesType) != 0 ||
      WPutBoolean(&cursor, limit, 0) != 0 || WPutAlign32(&cursor, limit, buffer) != 0 ||
      WPutInt32(&cursor, limit, 1) != 0 || WPutString(&cursor, limit, attribute) != 0) {
    return DS_ERR_BUFFER_TOO_SMALL;
  }
  const char *in, *end;
  if (int st = SendRead(context, buffer, cursor, size, iteration, attribute, syntax, count, &in,
                        &end)) {
    return st;
  }
  *data = const_cast<char*>(in);
  *length = static_cast<uint32_t>(end - in);
  return 0;
}

// Differs from DCReadValues in its request, which starts with 2 and the flags and ends with the
// aligned time stamp, and in handing back the end of the values instead of their length.
int DC2ReadValues(int32_t context, uint32_t* iteration, const TIMESTAMP& stamp, uint32_t flags,
                  const uint16_t* attribute, uint32_t size, char* buffer, uint32_t* syntax,
                  uint32_t* count, char** start, char** end) {
  *start = nullptr;
  *end = nullptr;
  if (size < kRead2BufferMin) return DS_ERR_BUFFER_TOO_SMALL;
  uint32_t entryID = 0;
  if (int st = ContextEntryID(context, &entryID)) return st;
  const WTimeStamp wire{stamp.seconds, stamp.replicaNum, stamp.eventID};
  char* cursor = buffer;
  const char* limit = buffer + size;
  if (WPutInt32(&cursor, limit, 2) != 0 || WPutInt32(&cursor, limit, flags) != 0 ||
      WPutInt32(&cursor, limit, *iteration) != 0 || WPutInt32(&cursor, limit, entryID) != 0 ||
      WPutInt32(&cursor, limit, kReadValuesType) != 0 || WPutBoolean(&cursor, limit, 0) != 0 ||
      WPutAlign32(&cursor, limit, buffer) != 0 || WPutInt32(&cursor, limit, 1) != 0 ||
      WPutString(&cursor, limit, attribute) != 0 || WPutAlign32(&cursor, limit, buffer) != 0 ||
      WPutTimeStamp(&cursor, limit, &wire) != 0) {
    return DS_ERR_BUFFER_TOO_SMALL;
  }
  const char *in, *replyEnd;
  if (int st = SendRead(context, buffer, cursor, size, iteration, attribute, syntax, count, &in,
                        &replyEnd)) {
    return st;
  }
  *start = const_cast<char*>(in);
  *end = const_cast<char*>(replyEnd);
  return 0;
}

// The first argument is ignored. The deepest first descendant comes first, and this descent stops
// at subordinate references whatever the caller's flags for GetNextEntry are.
int GetFirstEntry(uint32_t, uint32_t startID, NBEntryH& entry) {
  int st = entry.use(startID);
  if (st == 0) st = Descend(true, entry);
  if (st != 0) return st;
  // Descend stays on the start entry when it has nothing to visit below it, which is reported as
  // no entry.
  return entry.id() == startID ? DS_ERR_NO_SUCH_ENTRY : 0;
}

int GetNextEntry(uint32_t flags, NBEntryH& entry) {
  const bool stopAtReferences = (flags & 0x1) != 0;
  for (;;) {
    // Read before sibling() moves the handle. If P has children A and B, and B has a child C, the
    // walk gives A, C, B, P. Nothing here knows the start entry, so the caller has to end the walk
    // when it comes up.
    const uint32_t parent = entry.parentID();
    int st = entry.sibling();
    // The parent comes after its children.
    if (st == DS_ERR_NO_SUCH_ENTRY) return entry.use(parent);
    if (st != 0) return st;
    // An ordinary sibling is entered at its deepest first descendant. A partition root is skipped
    // and the loop tries the next sibling, unless it is a reference and bit 0x1 asks to stop
    // there.
    if (!IsPartitionRoot(entry)) return Descend(stopAtReferences, entry);
    if (stopAtReferences && IsSubordinateReference(entry)) return 0;
  }
}

int CSameRDN(const uint16_t* a, const uint16_t* b) { return SameRDN(DotDelims, a, b); }

// Returns 1 for a match and 0 otherwise, not an ordering as strcmp does.
int CompareClassNamesWithTruth(const uint16_t* a, const uint16_t* b) {
  static const uint16_t uniTop[] = {'T', 'o', 'p', 0};
  static const uint16_t uniTreeRoot[] = {'T', 'r', 'e', 'e', ' ', 'R', 'o', 'o', 't', 0};
  if (SameNameString(DS_NAME_KIND_SCHEMA, a, DS_NAME_KIND_SCHEMA, b)) return 1;
  // The tree's root class counts as the class of everything.
  const bool topAndRoot = SameNameString(DS_NAME_KIND_SCHEMA, a, DS_NAME_KIND_SCHEMA, uniTop) &&
                          SameNameString(DS_NAME_KIND_SCHEMA, b, DS_NAME_KIND_SCHEMA, uniTreeRoot);
  const bool rootAndTop = SameNameString(DS_NAME_KIND_SCHEMA, a, DS_NAME_KIND_SCHEMA, uniTreeRoot) &&
                          SameNameString(DS_NAME_KIND_SCHEMA, b, DS_NAME_KIND_SCHEMA, uniTop);
  return topAndRoot || rootAndTop ? 1 : 0;
}

int CompareCharClassNamesWithTruth(const char* a, const char* b) {
  uint16_t ua[kTreeNameUnits] = {0};
  uint16_t ub[kTreeNameUnits] = {0};
  // A name that cannot be converted matches nothing, not even itself. The sizes passed are in
  // bytes, not in units.
  if (CLocalToUnicode(0, a, sizeof ua, ua) != 0 || CLocalToUnicode(0, b, sizeof ub, ub) != 0) {
    return 0;
  }
  return CompareClassNamesWithTruth(ua, ub);
}

int BuildDistName(uint32_t id, uint32_t size, uint16_t* buffer) {
  if (CIA == nullptr) return ACCESS_ERR_NOT_OFFERED;
  return CIA->entryName(3, id, size, buffer, 0);
}

int mnlGetTimeStamps(int count, uint32_t partitionID, uint32_t entryID, TIMESTAMP* out) {
  if (CIA == nullptr) return ACCESS_ERR_NOT_OFFERED;
  // The older call takes no entry, so up to version 97 entryID has no effect.
  if (RegisteredCIAVersion > 97) return CIA->newTimeStamps(count, partitionID, entryID, out);
  return CIA->newTimeStampsOld(count, partitionID, out);
}

// Gives a number, not a text: type 4 gives 1356, and a type past the table, such as 6, gives 77.
unsigned repType(uint32_t type) {
  static constexpr unsigned kNames[] = {181, 182, 183, 184, 1356, 1357};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : 77;
}

const char* GetSyncTime(uint32_t seconds) {
  // One buffer serves every call, so a result has to be used or copied before the next call; two
  // calls in one print statement would show the same time twice.
  static char text[32];
  TMCalendar when{};
  TMConvertSeconds(seconds, TM_LOCAL_TIME, &when);
  std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", 1900 + when.year, when.month,
                when.day, when.hour, when.minute, when.second);
  return text;
}

void Sleeping(uint32_t) {}

void EndErrorReport() {}

void InternalError(int number) {
  kelPublish(kInternalErrorMessage, "d", number);
  // A local repair stopped this way ends with the internal error's code,
  // not as cancelled.
  FailStep(kDSErrFatal);
}

// errno must be read before another call changes it.
int WSAGetLastError() { return errno; }

}  // namespace mendkit
