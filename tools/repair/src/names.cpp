/*
 * Turns entry IDs into names for messages, either one relative name or a dotted path built from
 * the entry up through its parents. The name functions return the caller's buffer or a constant
 * text, so callers must use the returned pointer, not the buffer. ReadRDN is the shared step that
 * reads and shortens a single name.
 */
#include "names.h"

#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"

namespace mendkit {

namespace {

constexpr uint16_t uniInvalidID[] = {'I', 'n', 'v', 'a', 'l', 'i', 'd', ' ', 'I', 'D', 0};
constexpr uint16_t uniCantReadName[] = {'C', 'o', 'u', 'l', 'd', ' ', 'n', 'o', 't', ' ', 'r',
                                      'e', 'a', 'd', ' ', 'n', 'a', 'm', 'e', 0};
// Entries of this class are named by their first child.
constexpr uint32_t kClassNamedByChild = 0xFF000015u;
constexpr uint32_t kNamesPartition = 2;

const uint16_t* Unreadable(uint32_t id) { return id == kNoID ? uniInvalidID : uniCantReadName; }

unsigned Length(const uint16_t* text) {
  unsigned n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int ReadRDN(NBEntryH& entry, uint16_t* buffer) {
  // Read into 259 units, then cut to 128 plus the terminator, so a long name is shortened and
  // cannot overrun the caller's buffer.
  uint16_t rdn[kRDNUnits + 130] = {0};
  int st = entry.rdn(rdn, sizeof rdn / sizeof rdn[0]);
  if (st != 0) return st;
  unsigned n = Length(rdn);
  if (n >= kRDNUnits) n = kRDNUnits - 1;
  for (unsigned i = 0; i < n; ++i) buffer[i] = rdn[i];
  buffer[n] = 0;
  return 0;
}

}  // namespace

const uint16_t* EntryRDN(uint32_t id, uint16_t* buffer) {
  if (id == kNoID) return uniInvalidID;
  NBEntryH entry;
  if (entry.use(id) != 0 || ReadRDN(entry, buffer) != 0) return uniCantReadName;
  return buffer;
}

const uint16_t* EntryIdRDN(uint32_t id, uint16_t* buffer) { return EntryRDN(id, buffer); }

const uint16_t* EntryDN(uint32_t id, uint16_t* buffer) {
  NBPartitionH partition;
  NBEntryH entry;
  if (partition.use(kNamesPartition) != 0 || entry.use(id) != 0) return Unreadable(id);
  const uint32_t top = partition.rootID();
  if (entry.classID() == kClassNamedByChild && entry.child() != 0) return Unreadable(id);
  unsigned length = 0;
  buffer[0] = 0;
  while (!xcheckQuit()) {
    uint16_t rdn[kRDNUnits];
    if (ReadRDN(entry, rdn) != 0) return buffer;
    unsigned n = Length(rdn);
    // The sum counts the dot and the terminator: after 500 units a name of 12 gives 500+12+1+1 =
    // 514 and fits, while one of 13 gives up the whole path.
    if (length + n + (length != 0 ? 1 : 0) + 1 > kDNUnits) return Unreadable(id);
    if (length != 0) buffer[length++] = '.';
    for (unsigned i = 0; i < n; ++i) buffer[length++] = rdn[i];
    buffer[length] = 0;
    uint32_t parent = entry.parentID();
    // The climb stops below the root of the names partition, so that root's name is not appended
    // to its descendants' paths.
    if (parent == kNoID || parent == top) return buffer;
    if (entry.use(parent) != 0) return buffer;
  }
  return buffer;
}

const uint16_t* EntryIdDN(uint32_t id, uint16_t* buffer) {
  if (id == kNoID) return uniInvalidID;
  {
    NBEntryH entry;
    if (entry.use(id) != 0) return uniCantReadName;
  }
  return EntryDN(id, buffer);
}

int ReadRunNames(const THLSData& block, RunNames& names) {
  names.partition[0] = 0;
  names.server[0] = 0;
  int st = SetLock();
  if (st != 0) return st;
  {
    NBPartitionH partition;
    NBEntryH entry;
    st = partition.use(block.targetID);
    if (st == 0) st = entry.use(partition.rootID());
    if (st == 0 && ReadRDN(entry, names.partition) != 0) names.partition[0] = 0;
    // An unreadable server only leaves its name empty; the returned status comes from the
    // partition and its root.
    if (block.secondID != kNoID && entry.use(block.secondID) == 0 &&
        ReadRDN(entry, names.server) != 0) {
      names.server[0] = 0;
    }
  }
  ClrLock();
  return st;
}

}  // namespace mendkit
