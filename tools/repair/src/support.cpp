/*
 * Serves the repair checks with schema IDs, a test for an object's presence, stream checks and
 * keyword text. The schema IDs are globals filled by walking the schema partition, and 0xFFFFFFFF
 * marks one that is not known. LookUpObject and GetNickIDObit take the shared lock when the caller
 * holds none, whereas GetNickIDUnknown takes no lock itself.
 */
#include "support.h"

#include "access.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/iterator.h"
#include "localrepair.h"
#include "tool.h"

namespace mendkit {

uint32_t ObitAttrID = 0xFFFFFFFFu;
uint32_t BackAttrID = 0xFFFFFFFFu;
uint32_t YCPServerClassID = 0xFFFFFFFFu;
uint32_t UnknownClassID = 0xFFFFFFFFu;

namespace {

constexpr unsigned kSchemaPartition = 1;
constexpr unsigned kAttributeContainer = 2;
constexpr unsigned kClassContainerNickname = 3;

// The store passes its purge word second and the caller's context last.
int RepairOrphanedStreamsCallBack(SMStatusCallBackTypeTag status, void* word, void* data, void*) {
  if (status == 1000) kelPublish(338, "");
  if (status == 1001) {
    kelPublish(339, "s", data != nullptr ? static_cast<const char*>(data) : "");
    // Status 1001 reports one stream, and the 1 stored here is the purge word handed back to the
    // store.
    if (word != nullptr) *static_cast<int32_t*>(word) = 1;
  }
  return xcheckQuit() ? 1 : 0;
}

struct Want {
  unsigned nickname;
  uint32_t* id;
};

// Walks the children of the schema root's container with that nickname
// until every wanted ID is known.
void FindByNickname(unsigned container, Want a, Want b) {
  NBPartitionH partition;
  NBEntryH entry;
  if (partition.use(kSchemaPartition) != 0 || entry.use(partition.rootID()) != 0) return;
  // Schema entries are matched on subordinateCount, which is compared with nicknames here: first
  // to find the container, then its children.
  int st = entry.child();
  while (st == 0 && entry.subordinateCount() != container) st = entry.sibling();
  if (st != 0) return;
  st = entry.child();
  // An ID that is already known is not waited for, so the caller must reset both to force a new
  // search.
  while (st == 0 && (*a.id == 0xFFFFFFFFu || *b.id == 0xFFFFFFFFu)) {
    unsigned nick = entry.subordinateCount();
    if (nick == a.nickname) *a.id = entry.id();
    if (nick == b.nickname) *b.id = entry.id();
    st = entry.sibling();
  }
}

}  // namespace

int LookUpObject(uint32_t id) {
  // The special entry counts as present without a lookup; 0 means found, 1 not found or not
  // locked.
  if (id == kSpecialEntry) return 0;
  // The caller's lock serves; without one the lookup takes its own.
  bool own = GetLock() == 0;
  if (own && SetLock() != 0) return 1;
  int found = 1;
  {
    NBEntryH entry;
    if (entry.use(id) == 0 && (entry.flags() & kEntryPresent) != 0 &&
        entry.partitionID() != kSchemaPartition) {
      found = 0;
    }
  }
  if (own) ClrLock();
  return found;
}

int CheckActiveTransaction() { return GetLock() == 2 ? 0 : kErrNoWriteLock; }

int AddReconcileStream(NBValueH& value, unsigned long long* size) {
  // Nothing is opened in this case and *size keeps the caller's value.
  if (UseTempDIB && (AdvancedOptions() & kAdvGetStreams) == 0) return 0;
  SMStreamHandle stream;
  int st = value.openStream(2, 0, 0, stream);
  if (st == 0) st = stream.validate(0, 0);
  if (st == 0) st = stream.getSize(size);
  // The stream is closed even after a failed check, and the first error is the one returned.
  if (stream.isOpen()) {
    int closed = stream.close();
    if (st == 0) st = closed;
  }
  return st;
}

int EndReconcileStream() { return TheDIB.checkOrphanedStreams(RepairOrphanedStreamsCallBack, nullptr); }

int GetNickIDObit() {
  // Clears IDs from an earlier call, which would otherwise end the search at once.
  ObitAttrID = BackAttrID = 0xFFFFFFFFu;
  // The caller's lock serves; without one the lookup takes its own.
  const bool own = GetLock() == 0;
  if (own && SetLock() != 0) return kNoSchemaID;
  FindByNickname(kAttributeContainer, {147, &ObitAttrID}, {12, &BackAttrID});
  if (own) ClrLock();
  return ObitAttrID == 0xFFFFFFFFu || BackAttrID == 0xFFFFFFFFu ? kNoSchemaID : 0;
}

int GetNickIDUnknown() {
  FindByNickname(kClassContainerNickname, {130, &YCPServerClassID}, {144, &UnknownClassID});
  return 0;
}

int UnicodeToKeyword(const uint16_t* source, unsigned limit, char* target) {
  unsigned i = 0;
  for (; source[i] != 0; ++i) {
    // The limit leaves out the terminator, so `target` needs limit + 1 bytes: with 4, "ABCD" fits
    // in 5 bytes and a fifth character fails, leaving the target unterminated.
    if (i == limit) return DS_ERR_BUFFER_TOO_SMALL;
    // Only the low byte survives: 0x0141 becomes 0x41.
    target[i] = static_cast<char>(source[i] & 0xFF);
  }
  target[i] = '\0';
  return 0;
}

}  // namespace mendkit
