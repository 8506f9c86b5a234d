// The tree structure check: the answers to the store's tree walk, the entry
// and parent passes, and the ID-count lists they keep.
#include "treecheck.h"

#include <cstring>

#include "access.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/ring.h"
#include "console.h"
#include "localrepair.h"
#include "nicknames.h"
#include "partitioncheck.h"
#include "support.h"
#include "tool.h"
#include "tree/dsutil.h"

namespace mendkit {

// Entries counted in partitions above 3. DoTreeStructureCheck sets it to 0 before the walk; an
// entry then raises it either in EntryPass or, when its copy shows no finding, in CountFromScan.
uint32_t TotalAXDObjects = 0;

namespace {

// Message numbers for kelPublish. The type string given with each must match its arguments: "d" a
// number, "U" a 16-bit name, "s" narrow UTF-8 text.
enum : int {
  kMsgPartitionsFailed = 496,
  kMsgInitFailed = 497,
  kMsgRebuildAdvice = 423,
  kMsgAborted = 498,
  kMsgNoParent = 499,
  kMsgObject = 500,
  kMsgParentCount = 501,
  kMsgRootBadName = 502,
  kMsgNoStrategy = 503,
  kMsgIllegalName = 504,
  kMsgKilling = 507,
  kMsgAliasChildren = 508,
  kMsgServerChildren = 509,
  kMsgOrphaning = 510,
  kMsgPresentUnderAbsent = 511,
  kMsgFlagsChanged = 512,
  kMsgCountOnAbsent = 513,
  kMsgCountChanged = 514,
  kMsgUpdateFailed = 515,
  kMsgCountWalk = 516,
  kMsgCountWrong = 517,
  kMsgValuesUnreadable = 520,
  kMsgScanEntries = 521,
  kMsgScanningEntries = 522,
  kMsgSortingEntries = 523,
  kMsgCheckEntries = 524,
  kMsgPurgingOrphan = 525,
  kMsgEntryLink = 526,
  kMsgScanValues = 527,
  kMsgSortingValues = 528,
  kMsgScanningValues = 529,
  kMsgCheckValues = 530,
  kMsgMovedObject = 532,
  kMsgTick = 1099,
  kMsgRootFlagNotRoot = 1284,
  kMsgToExternal = 1285,
  kMsgToParentPartition = 1286,
  kMsgPartitionChanged = 1287,
  kMsgVirtualRoots = 1289,
  kMsgAttributeLink = 1290,
  kMsgAttribute = 1303,
  kMsgAttributeOrphaned = 1304,
  kMsgOrphanedValue = 1305,
  kMsgTotalObjects = 1306,
  kMsgTotalSchema = 1307,
  kMsgTotalExternal = 1308,
  kMsgTotalReplicas = 1309,
  kMsgGrafting = 1427,
};

constexpr uint32_t kSchemaPartition = 1;
constexpr uint32_t kExternalPartition = 2;
constexpr uint32_t kEmulationPartition = 3;
// Entry flag bits. They are tested together with kEntryPresent, which comes from a header.
constexpr unsigned kEntryRoot = 0x4;
constexpr unsigned kEntryMarkClear = 0x20;
constexpr unsigned kEntryAlias = 0x40;
constexpr unsigned kEntryCleaned = 0x8000;
// The same bit pattern as kNoID, which is why the server test in EntryPass first makes sure that
// YCPServerClassID is known.
constexpr uint32_t kNoClass = 0xFFFFFFFFu;
constexpr uint16_t kUnmovableReplica = 0xFFFC;
constexpr uint32_t kTreeAllPasses = 7;
// ID-count lists grow by this many pairs; CountIDInList relies on every block's size being a
// multiple of it to see when a list is full.
constexpr unsigned kListBlock = 32;
constexpr unsigned kNameUnits = 1024;

// Root kinds of an entry.
enum RootKind { kOrdinary = 0, kVirtualRoot = 1, kUnderVirtualTop = 2, kTopElsewhere = 3 };

// Entries of the external references and of the replicas are this check's
// to change; the schema and the fixed partitions are left alone.
bool Cleanable(uint32_t partition) {
  // Partitions 0, 1 and 3 give false, 2 and everything from 4 up give true. kNoID is also above 3,
  // so an entry without a valid partition number counts as cleanable.
  return partition == kExternalPartition || partition > kEmulationPartition;
}

// The walk passes plain numbers in its pointer arguments; this takes the low 32 bits back out. It
// must not be used on an argument that really points at something.
uint32_t Number(void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
int Arg(uint32_t v) { return static_cast<int>(v); }

// Starts out as an empty string, so a name that could not be read is still a valid argument for a
// "U" message.
struct Name {
  unsigned short text[kNameUnits] = {0};
};
// A failed read leaves the empty name instead of an error: names here serve the messages and the
// bad-name test, and an empty name is not a bad one.
void ReadRDN(NBEntryH& entry, Name& name) {
  if (entry.rdn(name.text, kRDNUnits) != 0) name.text[0] = 0;
}
// Opens the entry itself, so the caller must hold the agent lock, as ValueProblem does around its
// two reads.
void ReadRDN(uint32_t id, Name& name) {
  NBEntryH entry;
  if (entry.use(id) == 0) {
    ReadRDN(entry, name);
  } else {
    name.text[0] = 0;
  }
}
void DottedName(uint32_t id, Name& name) {
  if (BuildDistName(id, kNameUnits, name.text) != 0) name.text[0] = 0;
}
// UTF-8 of a name, for the messages that take narrow text.
struct Narrow {
  char text[kNameUnits * 3 + 1] = {0};
  explicit Narrow(const unsigned short* units) {
    size_t n = 0;
    // One unit gives at most three bytes, and the bound keeps one more for the terminator. For
    // example 0x00E9 becomes C3 A9 and 0x20AC becomes E2 82 AC, while a surrogate pair becomes two
    // question marks.
    for (size_t i = 0; units[i] != 0 && n + 3 < sizeof text; ++i) {
      unsigned c = units[i];
      if (c < 0x80) {
        text[n++] = static_cast<char>(c);
      } else if (c < 0x800) {
        text[n++] = static_cast<char>(0xC0 | (c >> 6));
        text[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        text[n++] = '?';  // half of a pair: not a character by itself
      } else {
        text[n++] = static_cast<char>(0xE0 | (c >> 12));
        text[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text[n++] = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    text[n] = 0;
  }
};

// A relative name that is its type alone.
constexpr unsigned short uniBadName[] = {'C', 'N', '=', 0};

// The name equals uniBadName in any case.
bool BadName(const unsigned short* rdn) {
  // Lower-case ASCII is raised before comparing, and the terminators must meet at the same place:
  // "cn=" matches, "CN=x" fails at the fourth unit, and "C" fails at its own terminator.
  for (unsigned i = 0;; ++i) {
    unsigned short c = rdn[i];
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned short>(c - 'a' + 'A');
    if (c != uniBadName[i]) return false;
    if (c == 0) return true;
  }
}

void Object(uint32_t id, const unsigned short* name) {
  kelPublish(kMsgObject, "dU", Arg(id), name);
}

// The counters one entry pass raised, given back when the pass must repeat
// under the write lock, so each entry is counted once.
struct Counted {
  // Each field is set only after its counter was really raised, so undo takes back exactly what
  // this attempt added, even when the pass stopped half way.
  uint32_t* objects = nullptr;
  uint32_t parent = kNoID;
  bool replica = false;
  void undo(TCHKCallbackData& data) {
    if (objects != nullptr) --*objects;
    // The pair stays in the list with a lower count; the repeated pass raises it again.
    if (parent != kNoID) ReduceIDCountFromList(parent, data.counts);
    if (replica) --TotalAXDObjects;
    *this = Counted{};
  }
};

// Ends the run after a failed entry. kDSErrFatal means that the pass has already shown and counted
// its reason, so only other codes are published here. The abort flag makes the following callbacks
// answer kErrCancelled, and data.error lets DoTreeStructureCheck tell this stop from a user's
// cancel.
int EntryFailed(uint32_t id, int st, TCHKCallbackData& data) {
  if (st != kDSErrFatal) {
    IncrementTotalErrors(1);
    kelPublish(kMsgUpdateFailed, "dd", Arg(id), st);
  }
  mnlSetAbortOperation(1);
  data.error = st;
  return kDSErrFatal;
}

// Checks one entry through the store and repairs it where it can. The answer in *action is 0 to
// keep the entry, 1 to have the walk remove it and 2 to have it orphaned. Without a transaction, a
// needed write returns kErrNoWriteLock, and the caller repeats the whole pass under the exclusive
// lock.
int EntryPass(uint32_t id, unsigned* action, TCHKCallbackData& data, Counted& counted) {
  *action = 0;
  NBEntryH& entry = data.entry;
  // An entry that cannot be opened or that carries the unmovable replica number is passed over
  // without being counted; EntryFinding and CountFromScan follow the same rule for the replica
  // number.
  if (entry.use(id) != 0 || entry.cts().replicaNum == kUnmovableReplica) return 0;
  const uint32_t partition = entry.partitionID();
  // Entries of partitions 0 and 3 fall under none of the three totals.
  if (partition == kSchemaPartition) counted.objects = &data.schemaObjects;
  if (partition == kExternalPartition) counted.objects = &data.externalObjects;
  if (partition > kEmulationPartition) counted.objects = &data.replicaObjects;
  if (counted.objects != nullptr) ++*counted.objects;

  const unsigned flags = entry.flags();
  const bool present = (flags & kEntryPresent) != 0;
  const uint32_t parentID = entry.parentID();
  const bool hasParent = parentID != kNoID;
  Name rdn;
  Name dotted;
  int kind = kOrdinary;
  if (!hasParent) {
    if (partition == kExternalPartition) {
      // In the external references only the virtual root may lack a parent. Another entry without
      // one cannot be repaired here and stops the run.
      if (id != NickToID(kNickVirtualRoot)) {
        IncrementTotalErrors(1);
        ReadRDN(entry, rdn);
        kelPublish(kMsgVirtualRoots, "");
        Object(id, rdn.text);
        NotRepaired = 1;
        return kDSErrFatal;
      }
      kind = kVirtualRoot;
    } else {
      kind = kTopElsewhere;
    }
    // There is no parent to keep, so the next entry with a parent opens its own.
    data.parentHeld = false;
  } else if (!data.parentHeld || data.parent.id() != parentID) {
    // The parent's handle is kept between calls, so a run of siblings opens it once. A failed open
    // clears parentHeld, and the handle is not reused.
    int st = data.parent.use(parentID);
    data.parentHeld = st == 0;
    if (st != 0) {
      IncrementTotalErrors(1);
      ReadRDN(entry, rdn);
      kelPublish(kMsgNoParent, "");
      Object(id, rdn.text);
      return st;
    }
  }
  // Holds this entry's parent only when hasParent is true; otherwise it may still stand on an
  // earlier entry's parent, so each use below is guarded by hasParent or by the kind.
  NBEntryH& parent = data.parent;
  if (hasParent) {
    if (parent.parentID() == kNoID && parent.partitionID() == kExternalPartition) {
      kind = kUnderVirtualTop;
    }
    // Present children are tallied for their parent here; TChkParentPass later compares the tally
    // with the count stored in the parent.
    if (present) {
      int st = AddIDCountToList(parentID, &data.counts);
      if (st != 0) {
        IncrementTotalErrors(1);
        kelPublish(kMsgParentCount, "d", st);
        return st;
      }
      // Noted after the add succeeded, because undo would otherwise lower a count that was never
      // raised.
      counted.parent = parentID;
    }
  }
  ReadRDN(entry, rdn);
  if (partition > kEmulationPartition) {
    ++TotalAXDObjects;
    counted.replica = true;
  }

  const bool parentPresent = hasParent && (parent.flags() & kEntryPresent) != 0;
  // A write of this pass needs the exclusive lock; without it nothing is
  // reported yet and the pass is repeated with it.
  auto writable = [] { return CheckActiveTransaction() == 0; };

  if (BadName(rdn.text)) {
    // The virtual root and the entries directly below it cannot be removed for a bad name, so the
    // run ends with the finding marked as not repaired.
    if (kind == kVirtualRoot || kind == kUnderVirtualTop) {
      IncrementTotalErrors(1);
      kelPublish(kMsgRootBadName, "");
      Object(id, rdn.text);
      kelPublish(kMsgNoStrategy, "");
      NotRepaired = 1;
      return kDSErrFatal;
    }
    // The only write on this path is the parent's count, which TChkDecrementSubordinateCount
    // changes for a present parent alone; in the other cases the shared lock is enough.
    if (kind != kTopElsewhere && parentPresent && !writable()) return kErrNoWriteLock;
    IncrementTotalErrors(1);
    DottedName(id, dotted);
    kelPublish(kMsgIllegalName, "");
    Object(id, dotted.text);
    Repaired = 1;
    *action = 1;
    // The walk removes the entry but leaves the parent's count as it is, so the count has to be
    // lowered here.
    if (kind != kTopElsewhere) return TChkDecrementSubordinateCount(parent);
    return 0;
  }

  bool valuesDone = false;
  const uint32_t advanced = AdvancedOptions();
  // Under this option an entry is stripped rather than checked: no class, only the cleaned and
  // present flags kept, moved to the external references, and its values purged. An alias is also
  // handed to the walk for removal, so its parent's count goes down first.
  if ((advanced & kAdvKiller2) != 0 && kind != kVirtualRoot && Cleanable(partition)) {
    if (!writable()) return kErrNoWriteLock;
    kelPublish(kMsgKilling, "dU", Arg(id), rdn.text);
    if ((flags & kEntryAlias) != 0) {
      *action = 1;
      if (kind != kTopElsewhere) {
        if (int st = TChkDecrementSubordinateCount(parent)) return st;
      }
    }
    int st = entry.classID(kNoClass);
    // Replaces all flags at once. The alias and root bits go too, so the checks below, which read
    // the flags again, no longer treat the entry as an alias or a partition root.
    if (st == 0) st = entry.flags(present ? (kEntryCleaned | kEntryPresent) : 0);
    if (st == 0) st = entry.partitionID(kExternalPartition);
    if (st == 0) st = TChkStructureAttributes(entry, 1);
    if (st != 0) return st;
    Repaired = 1;
    valuesDone = true;
  }
  // The partition is read again because the step above may just have moved the entry into the
  // external references; such an entry is then handled here as well.
  if ((advanced & kAdvKiller3) != 0 && kind != kVirtualRoot &&
      entry.partitionID() == kExternalPartition) {
    if (!writable()) return kErrNoWriteLock;
    unsigned now = entry.flags() & ~kEntryMarkClear;
    if ((now & kEntryPresent) != 0) now |= kEntryCleaned;
    int st = entry.flags(now);
    if (st == 0) st = entry.classID(kNoClass);
    if (st == 0) st = TChkStructureAttributes(entry, 0);
    if (st != 0) return st;
    Repaired = 1;
    valuesDone = true;
  }

  const bool alias = (entry.flags() & kEntryAlias) != 0;
  // Without the first test, an unknown server class would equal the kNoClass value of a stripped
  // entry, and that entry would be taken for a server.
  const bool server = YCPServerClassID != kNoID && entry.classID() == YCPServerClassID;
  if (alias || server) {
    NBEntryH& child = data.child;
    // A second handle goes down to the first child, so `entry` keeps its place. child() giving 0
    // means that there is at least one child, which an alias or a server must not have.
    if (child.use(id) == 0 && child.child() == 0) {
      IncrementTotalErrors(1);
      kelPublish(alias ? kMsgAliasChildren : kMsgServerChildren, "");
      kelPublish(kMsgOrphaning, "ds", Arg(id), Narrow(rdn.text).text);
      DottedName(id, dotted);
      Object(id, dotted.text);
      Repaired = 1;
      *action = 2;
      // No partition check follows, and no write lock was needed: the pass itself writes nothing
      // here and leaves the change to the walk.
      return 0;
    }
  }

  if (!valuesDone) {
    if (int st = TChkStructureAttributes(entry, 0)) return st;
  }

  // Flags and partition are read again because the clean-up options above may have changed both.
  const unsigned nowFlags = entry.flags();
  const uint32_t nowPartition = entry.partitionID();
  // Only the present flag is cleared here. If the entry still has a count of its own, the parent
  // pass finds an absent entry with a count and sets it to 0.
  if ((nowFlags & kEntryPresent) != 0 && hasParent && !parentPresent &&
      kind != kVirtualRoot && kind != kTopElsewhere && Cleanable(nowPartition)) {
    if (!writable()) return kErrNoWriteLock;
    IncrementTotalErrors(1);
    DottedName(id, dotted);
    kelPublish(kMsgPresentUnderAbsent, "");
    kelPublish(kMsgFlagsChanged, "dd", Arg(nowFlags), Arg(nowFlags & ~kEntryPresent));
    Object(id, dotted.text);
    if (int st = entry.flags(nowFlags & ~kEntryPresent)) return st;
    Repaired = 1;
  } else if ((nowFlags & kEntryPresent) == 0 && Cleanable(nowPartition) &&
             entry.subordinateCount() != 0) {
    if (!writable()) return kErrNoWriteLock;
    IncrementTotalErrors(1);
    kelPublish(kMsgCountOnAbsent, "");
    kelPublish(kMsgCountChanged, "ddd", Arg(entry.subordinateCount()), 0, Arg(id));
    if (int st = entry.subordinateCount(0)) return st;
    Repaired = 1;
  }
  // Runs last, so it judges the entry as the repairs above left it. An entry without a parent has
  // no partition to be compared with.
  if (hasParent) return TChkEntriesPartitionContainment(entry, parent, data.partition);
  return 0;
}

// ---- checks from the walk's scan ----

using Scanned = TCHKCallbackData::Scanned;

// Takes over the walk's scan and loads the partition records once. Without
// either, every entry goes through the store.
void TakeScan(const CIATreeEntryItem* items, uint32_t n, TCHKCallbackData& data) {
  // Stays false unless both the scan and the partition records are complete, which sends every
  // entry through the store.
  data.scanned = false;
  data.scan.clear();
  data.partitions.clear();
  data.seen.clear();
  if (items == nullptr) return;
  data.scan.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const CIATreeEntryItem& e = items[i];
    // The name is reduced to a yes or no here, so the copy does not depend on the walk's name
    // pointer after this call.
    data.scan[e.entryID] = Scanned{e.parentID,
                                   e.partitionID,
                                   e.classID,
                                   e.flags,
                                   e.subordinateCount,
                                   e.children,
                                   e.presentChildren,
                                   e.replicaNum,
                                   e.rdn != nullptr && BadName(e.rdn),
                                   false};
  }
  if (SetLock() != 0) return;
  int st = 0;
  {
    NBPartitionH record;
    st = TheDIB.firstPartition(record);
    while (st == 0) {
      data.partitions[record.id()] = {record.rootID(), record.type()};
      st = TheDIB.nextPartition(record);
    }
  }
  ClrLock();
  // Running out of records is the only good end of the loop. After another code the partition map
  // may be partial, and the copy is not used.
  data.scanned = st == CIA_ERR_NO_MORE_PARTITIONS;
}

const Scanned* Find(uint32_t id, const TCHKCallbackData& data) {
  auto it = data.scan.find(id);
  return it == data.scan.end() ? nullptr : &it->second;
}

// The partition membership check would find something (or fail).
bool ContainmentFinding(uint32_t id, const Scanned& e, const Scanned& parent,
                        const TCHKCallbackData& data) {
  // Predicts TChkEntriesPartitionContainment from the copy, answering true when in doubt so that
  // the store decides. For a parent in partition 7 whose type is subordinate reference, a child in
  // 2 is right and a child in 7 is a finding; for other types the child belongs in 7.
  auto own = data.partitions.find(e.partition);
  if (e.partition == kNoID || own == data.partitions.end()) return true;
  if ((e.flags & kEntryRoot) != 0) return own->second.root != id;
  auto above = data.partitions.find(parent.partition);
  if (above == data.partitions.end()) return true;
  const uint32_t wanted =
      above->second.type == kReplicaSubordinateReference ? kExternalPartition : parent.partition;
  return e.partition != wanted;
}

// The entry pass would report, write or fail: the rules of EntryPass on the
// copy.
bool EntryFinding(uint32_t id, const Scanned& e, const TCHKCallbackData& data) {
  if (e.replica == kUnmovableReplica) return false;
  // Both clean-up options change entries that have no other finding, so the copy cannot settle
  // anything while one is set.
  if ((AdvancedOptions() & (kAdvKiller2 | kAdvKiller3)) != 0) return true;
  const bool hasParent = e.parent != kNoID;
  const Scanned* parent = hasParent ? Find(e.parent, data) : nullptr;
  // The parent may have been erased from the copy or may not exist; the store pass finds out
  // which.
  if (hasParent && parent == nullptr) return true;
  int kind = kOrdinary;
  if (!hasParent) {
    if (e.partition == kExternalPartition && id != NickToID(kNickVirtualRoot)) return true;
    kind = e.partition == kExternalPartition ? kVirtualRoot : kTopElsewhere;
  }
  if (e.badName) return true;
  const bool alias = (e.flags & kEntryAlias) != 0;
  const bool server = YCPServerClassID != kNoID && e.classID == YCPServerClassID;
  if ((alias || server) && e.children != 0) return true;
  const bool present = (e.flags & kEntryPresent) != 0;
  const bool parentPresent = hasParent && (parent->flags & kEntryPresent) != 0;
  if (present && hasParent && !parentPresent && kind != kVirtualRoot && kind != kTopElsewhere &&
      Cleanable(e.partition)) {
    return true;
  }
  if (!present && Cleanable(e.partition) && e.count != 0) return true;
  return hasParent && ContainmentFinding(id, e, *parent, data);
}

// What the entry pass counts, counted from the copy.
void CountFromScan(const Scanned& e, TCHKCallbackData& data) {
  if (e.replica == kUnmovableReplica) return;
  if (e.partition == kSchemaPartition) ++data.schemaObjects;
  if (e.partition == kExternalPartition) ++data.externalObjects;
  if (e.partition > kEmulationPartition) {
    ++data.replicaObjects;
    ++TotalAXDObjects;
  }
  // Tallied in data.seen, apart from the data.counts list that EntryPass fills. An entry check
  // uses one of the two, and SeenChildren adds them up.
  if (e.parent != kNoID && (e.flags & kEntryPresent) != 0) ++data.seen[e.parent];
}

// Present children seen for a parent: through the store and from the copy.
uint32_t SeenChildren(uint32_t id, const TCHKCallbackData& data) {
  uint32_t n = 0;
  // Leaves n at 0 when the list has no pair for the parent. With four children settled from the
  // copy and one passed through the store, the sum is 1 + 4 = 5.
  IsIDCountInList(id, &n, data.counts);
  auto it = data.seen.find(id);
  return it == data.seen.end() ? n : n + it->second;
}

// The parent pass would report or write.
bool ParentFinding(uint32_t id, const Scanned& e, const TCHKCallbackData& data) {
  // A stale count can no longer be judged from the copy, so the parent pass reads the real one.
  if (e.countStale) return true;
  if (!Cleanable(e.partition)) return false;
  if ((e.flags & kEntryPresent) == 0) return e.count != 0;
  // Agreement with either number is enough. The tally may still include children removed during
  // the walk, while presentChildren is kept current.
  return SeenChildren(id, data) != e.count && e.presentChildren != e.count;
}

// A child's present flag counts for its parent in the copy.
void CountPresentChild(uint32_t parent, bool present, int delta, TCHKCallbackData& data) {
  auto it = data.scan.find(parent);
  // A parent outside the copy is ignored; its children are then counted through the store.
  if (!present || it == data.scan.end()) return;
  it->second.presentChildren += delta;
}

// Reads back what a pass through the store may have changed of an entry;
// one that cannot be read goes through the store from now on.
void Refresh(uint32_t id, TCHKCallbackData& data) {
  auto it = data.scan.find(id);
  if (it == data.scan.end()) return;
  bool read = false;
  if (SetLock() == 0) {
    NBEntryH e;
    if (e.use(id) == 0) {
      Scanned& s = it->second;
      const unsigned flags = e.flags();
      // Must come before s.parent is replaced: the change belongs to the parent under which the
      // copy had counted the entry. A present flag that went from set to clear takes 1 from that
      // parent, and an unchanged flag takes nothing.
      if (((flags ^ s.flags) & kEntryPresent) != 0)
        CountPresentChild(s.parent, true, (flags & kEntryPresent) != 0 ? 1 : -1, data);
      s.parent = e.parentID();
      s.partition = e.partitionID();
      s.classID = e.classID();
      s.flags = flags;
      s.count = e.subordinateCount();
      // The count was just read from the store, so the parent pass may rely on the copy again.
      s.countStale = false;
      read = true;
    }
    ClrLock();
  }
  if (!read) data.scan.erase(it);
}

// An entry moves away from its parent (purged, or grafted elsewhere): the
// store changes the parent's count with it.
void LeavesParent(uint32_t id, TCHKCallbackData& data) {
  const Scanned* e = Find(id, data);
  if (e == nullptr) return;
  CountPresentChild(e->parent, (e->flags & kEntryPresent) != 0, -1, data);
  auto parent = data.scan.find(e->parent);
  if (parent == data.scan.end()) return;
  if (parent->second.children > 0) --parent->second.children;
  // The store changed the stored count itself, and the copy does not know the new value.
  parent->second.countStale = true;
}

// The entry pass under the lock it needs: the shared one first (the
// exclusive one under the clean-up option), the exclusive one with a
// transaction when the pass asks for it.
void EntryPassLocked(uint32_t id, unsigned* action, TCHKCallbackData& data) {
  const bool killer2 = (AdvancedOptions() & kAdvKiller2) != 0;
  // The clean-up option writes nearly every entry it meets, so the exclusive lock is taken at once
  // instead of repeating each pass.
  int st = killer2 ? SetLockExclusive() : SetLock();
  if (st == 0) {
    st = TChkEntryPass(id, action, data);
    if (st == kErrNoWriteLock) {
      // The shared lock is given back before the exclusive one is asked for. The entry may change
      // in between, which is why the pass starts over from opening the entry.
      ClrLock();
      st = SetLockExclusive();
      if (st == 0) st = TChkEntryPass(id, action, data);
    }
    // Must precede ClrLock, so that the writes of a failed pass are dropped and not kept with the
    // release.
    if (st != 0 && GetLock() == 2) AbortTransaction();
    int end = ClrLock();
    // Releasing the lock can fail although the pass succeeded; the entry's changes then count as
    // failed and the run stops.
    if (st == 0 && end != 0) st = EntryFailed(id, end, data);
  } else {
    EntryFailed(id, st, data);
  }
  ++data.entriesVisited;
}

// Takes the shared lock first and repeats under the exclusive one, as for entries. A failure here
// sets data.error without raising the abort flag, so the walk goes on and DoTreeStructureCheck
// reports the error afterwards.
void ParentPassLocked(uint32_t id, TCHKCallbackData& data) {
  int st = SetLock();
  if (st == 0) {
    st = TChkParentPass(id, data);
    if (st == kErrNoWriteLock) {
      ClrLock();
      st = SetLockExclusive();
      if (st == 0) st = TChkParentPass(id, data);
    }
    if (st != 0 && GetLock() == 2) AbortTransaction();
    int end = ClrLock();
    if (st == 0 && end != 0) {
      kelPublish(kMsgUpdateFailed, "dd", Arg(id), end);
      data.error = end;
    }
  } else {
    data.error = st;
  }
}

// An entry (407): checked from the copy, and passed through the store only
// with a finding; the copy then takes what the pass changed.
void EntryCheck(uint32_t id, unsigned* action, TCHKCallbackData& data) {
  *action = 0;
  const Scanned* e = data.scanned ? Find(id, data) : nullptr;
  if (e != nullptr && !EntryFinding(id, *e, data)) {
    CountFromScan(*e, data);
    ++data.entriesVisited;
    return;
  }
  EntryPassLocked(id, action, data);
  if (e == nullptr) return;
  // Copied now because the erase or Refresh below may destroy the element `e` points to. The pass
  // itself does not touch data.scan, so `e` is still valid at this point.
  const uint32_t parent = e->parent;
  if (*action == 1) {
    // The walk removes it, the parent's count left as the pass set it.
    const Scanned* gone = Find(id, data);
    if (gone != nullptr) CountPresentChild(parent, (gone->flags & kEntryPresent) != 0, -1, data);
    data.scan.erase(id);
  } else {
    Refresh(id, data);
  }
  // The pass may have lowered the parent's count, so the copy reads the parent again.
  if (parent != kNoID) Refresh(parent, data);
}

void ParentCheck(uint32_t id, TCHKCallbackData& data) {
  const Scanned* e = data.scanned ? Find(id, data) : nullptr;
  if (e != nullptr && !ParentFinding(id, *e, data)) return;
  ParentPassLocked(id, data);
}

// A parent missing or in a cycle (414). What the question about the entry
// shows is read with its name.
void LinkProblem(uint32_t id, uint32_t kind, TCHKCallbackData& data) {
  // Cleared first, so that Orphan does not reuse an older entry's data when the lock cannot be
  // taken.
  data.reported = {};
  if (SetLock() != 0) return;
  Name rdn;
  {
    NBEntryH entry;
    data.reported.id = id;
    data.reported.found = entry.use(id) == 0;
    if (data.reported.found) {
      ReadRDN(entry, rdn);
      data.reported.partition = entry.partitionID();
      data.reported.flags = entry.flags();
      size_t n = 0;
      while (rdn.text[n] != 0) ++n;
      // The terminator is copied too, because CountOrphan passes the data on as a C string.
      data.reported.rdn.assign(rdn.text, rdn.text + n + 1);
    }
  }
  ClrLock();
  // Published after ClrLock, from the local copy of the name, so the lock is not held during the
  // message.
  kelPublish(kMsgEntryLink, "dUd", Arg(id), rdn.text, Arg(kind));
}

// An orphan read: counted and shown, outside the fixed partitions; asked
// about (`answer`), it is to be purged.
void CountOrphan(uint32_t id, uint32_t partition, uint32_t flags, const unsigned short* rdn,
                 unsigned* answer, int message, TCHKCallbackData& data) {
  ++data.entriesVisited;
  // Counted as visited only: no error, no message and no purge, since these orphans are grafted.
  if (partition == kEmulationPartition) return;
  IncrementTotalErrors(1);
  kelPublish(message, "Udd", rdn, Arg(id), Arg(partition));
  if (answer != nullptr) {
    // Purging a partition's root leaves its record without a root entry, so the partition table is
    // checked after the walk.
    if ((flags & kEntryRoot) != 0) data.partitionProblem = true;
    *answer = 1;
  }
}

// An orphan the walk found (411), or one it grafted below the top entry
// (1207): counted, and purged when asked. The question about the entry of
// the last 414 takes what that read.
void Orphan(uint32_t id, unsigned* answer, int message, TCHKCallbackData& data) {
  // Moved out and cleared, so that one 414 serves one question at most.
  TCHKCallbackData::Reported reported = std::move(data.reported);
  data.reported = {};
  // What LinkProblem kept is enough for the answer, so neither the lock nor a second read is
  // needed. If the entry was not found then, the answer stays as the walk set it.
  if (answer != nullptr && reported.id == id) {
    if (reported.found)
      CountOrphan(id, reported.partition, reported.flags, reported.rdn.data(), answer, message,
                  data);
  } else if (SetLock() != 0) {
    // Its new place could not be read; without a copy the entry goes through the store.
    data.scan.erase(id);
    return;
  } else {
    NBEntryH entry;
    if (entry.use(id) == 0) {
      Name rdn;
      if (entry.partitionID() != kEmulationPartition) ReadRDN(entry, rdn);
      CountOrphan(id, entry.partitionID(), entry.flags(), rdn.text, answer, message, data);
      // The store has already moved the entry, while the copy still names the old parent.
      // LeavesParent therefore runs before the parent is overwritten, and the new parent then
      // gains the child and a stale count.
      if (answer == nullptr && data.scanned) {
        // Grafted: it hangs below its new parent now.
        LeavesParent(id, data);
        auto it = data.scan.find(id);
        auto above = data.scan.find(entry.parentID());
        if (it != data.scan.end()) it->second.parent = entry.parentID();
        if (above != data.scan.end()) {
          ++above->second.children;
          above->second.countStale = true;
        }
        CountPresentChild(entry.parentID(), (entry.flags() & kEntryPresent) != 0, 1, data);
      }
    }
    ClrLock();
  }
  // The walk will purge the entry, so the copy lets it go and its old parent's count becomes
  // stale.
  if (answer != nullptr && *answer == 1 && data.scanned) {
    LeavesParent(id, data);
    data.scan.erase(id);
  }
}

// `answer` has two meanings. For 415 it is itself a number, the kind of link problem, and must not
// be written through; for 422 it points at a 64-bit answer, where 1 asks for the value to be
// purged.
void ValueProblem(SMStatusCallBackTypeTag code, const CIATreeValueItem* item, void* answer) {
  if (item == nullptr || SetLock() != 0) return;
  Name entryName;
  Name attributeName;
  ReadRDN(item->entryID, entryName);
  ReadRDN(item->attrID, attributeName);
  ClrLock();
  if (code == 415) {
    kelPublish(kMsgAttributeLink, "dUd", Arg(item->entryID), entryName.text, Arg(Number(answer)));
    kelPublish(kMsgAttribute, "dU", Arg(item->attrID), attributeName.text);
    return;
  }
  kelPublish(kMsgAttributeOrphaned, "dU", Arg(item->entryID), entryName.text);
  kelPublish(kMsgOrphanedValue, "dUddddd", Arg(item->attrID), attributeName.text,
             Arg(item->ts.seconds), Arg(item->ts.replicaNum), Arg(item->ts.eventID),
             Arg(item->entryID), Arg(item->flags));
  if (answer != nullptr) *static_cast<long long*>(answer) = 1;
}

void Progress(uint32_t item, uint32_t& stored, int message) {
  // Shows the previous number, not the new one: starting from 0, the calls 100 and 200 publish 0
  // and then 100. A repeated number shows nothing.
  if (item != stored) kelPublish(message, "d", Arg(stored));
  stored = item;
}

// Routes each code of the walk to its handler. What `item` and `answer` hold depends on the code:
// a number, a pointer to records or a place for the answer, so each case must convert them in its
// own way. The result is 0 for every code; failures travel in data.error and the abort flag.
int RepairTreeCBOptions(SMStatusCallBackTypeTag code, void* item, void* answer,
                        TCHKCallbackData& data) {
  switch (code) {
    case 400:
      data.entriesProgress = 0;
      data.totalObjects = 0;
      kelPublish(kMsgScanEntries, "");
      break;
    case 401:
      Progress(Number(item), data.entriesProgress, kMsgScanningEntries);
      break;
    case 402:
      data.totalObjects = Number(answer);
      // Here `item` is the array of scanned entries and `answer` is their number, not a pointer to
      // write to.
      TakeScan(static_cast<const CIATreeEntryItem*>(item), Number(answer), data);
      break;
    case 403:
      kelPublish(kMsgSortingEntries, "");
      break;
    case 404:
      kelPublish(kMsgTick, "");
      break;
    case 406:
      data.entriesVisited = 0;
      kelPublish(kMsgCheckEntries, "");
      break;
    case 407:
      if (answer != nullptr) EntryCheck(Number(item), static_cast<unsigned*>(answer), data);
      break;
    case 408:
      ParentCheck(Number(item), data);
      break;
    case 411:
      Orphan(Number(item), static_cast<unsigned*>(answer), kMsgPurgingOrphan, data);
      break;
    case 414:
      LinkProblem(Number(item), Number(answer), data);
      break;
    case 415:
    case 422:
      ValueProblem(code, static_cast<const CIATreeValueItem*>(item), answer);
      break;
    case 416:
      data.valuesProgress = 0;
      kelPublish(kMsgScanValues, "");
      break;
    case 417:
      Progress(Number(item), data.valuesProgress, kMsgScanningValues);
      break;
    case 419:
      kelPublish(kMsgCheckValues, "");
      break;
    case 421:
      kelPublish(kMsgSortingValues, "");
      break;
    case 1207:
      Orphan(Number(item), nullptr, kMsgGrafting, data);
      break;
    case 405:
    case 409:
    case 410:
    case 418:
    case 420:
    case 424:
      // The phase ends show nothing.
      break;
    case 423:
      UpdateThrottle();
      break;
    default:
      TraceSMCallBack(code, item, answer);
      break;
  }
  return 0;
}

}  // namespace

// ---- ID-count lists ----

namespace {

// Adds 1 to the count of `id`, or puts a pair for it: before the first larger
// ID when `ordered`, else at the end. The list grows a block at a time.
int CountIDInList(uint32_t id, IDCount** list, bool ordered) {
  // The list ends with a pair whose ID is kNoID, so kNoID itself cannot be stored. An ordered list
  // must be filled through the ordered form alone, since the place is found by comparing IDs.
  unsigned used = 0;  // pairs in use, terminator included
  unsigned at = 0;    // where a new pair goes
  if (*list != nullptr) {
    for (IDCount* p = *list; p->id != kNoID; ++p, ++used) {
      if (p->id == id) {
        ++p->count;
        return 0;
      }
      // Unordered, this ends at the terminator. Ordered, it ends just behind the last smaller ID:
      // adding 5 to 3, 7 gives place 1, and 7 and the terminator move up.
      if (!ordered || p->id < id) at = used + 1;
    }
    ++used;
  }
  // Room is a multiple of 32 pairs, so a used count that is one too may mean a full block. With 31
  // pairs and the terminator, 32 are used, and the list is copied into room for 64.
  if (*list == nullptr || used % kListBlock == 0) {
    unsigned room = (*list == nullptr ? 0 : used) + kListBlock;
    auto* grown = static_cast<IDCount*>(DMAlloc(room * sizeof(IDCount)));
    if (grown == nullptr) {
      // Without memory the whole list is dropped and the caller's pointer is cleared, so all
      // earlier counts are lost; EntryPass passes the code on and the run ends.
      DMFree(*list);
      *list = nullptr;
      return DS_ERR_NO_MEMORY;
    }
    if (*list != nullptr) {
      std::memcpy(grown, *list, used * sizeof(IDCount));
      DMFree(*list);
    } else {
      grown[0] = {kNoID, 0};
      used = 1;
    }
    *list = grown;
  }
  // The pairs from `at` on, terminator included, one place up.
  std::memmove(*list + at + 1, *list + at, (used - at) * sizeof(IDCount));
  (*list)[at] = {id, 1};
  return 0;
}

// The pair of `id`, or null when the list has none (IDCount, or const
// IDCount for a list only read).
template <typename Pair>
Pair* PairOf(uint32_t id, Pair* list) {
  for (Pair* p = list; p != nullptr && p->id != kNoID; ++p) {
    if (p->id == id) return p;
  }
  return nullptr;
}

}  // namespace

int AddIDCountToList(uint32_t id, IDCount** list) { return CountIDInList(id, list, false); }

int AddOrderedIDCountToList(uint32_t id, IDCount** list) { return CountIDInList(id, list, true); }

int RemoveIDCountFromList(uint32_t id, IDCount* list) {
  IDCount* p = PairOf(id, list);
  if (p == nullptr) return 0;
  IDCount* end = p;
  while (end->id != kNoID) ++end;
  // Moves the later pairs and the terminator down by one. Removing A from A, B, C and the
  // terminator moves three pairs. The block keeps its size.
  std::memmove(p, p + 1, static_cast<size_t>(end - p) * sizeof(IDCount));
  return 1;
}

void ReduceIDCountFromList(uint32_t id, IDCount* list) {
  IDCount* p = PairOf(id, list);
  // The count stops at 0 and the pair stays, so the ID is still found in the list.
  if (p != nullptr && p->count > 0) --p->count;
}

int IsIDCountInList(uint32_t id, uint32_t* count, const IDCount* list) {
  const IDCount* p = PairOf(id, list);
  // *count is left untouched when the ID is not in the list, so callers set it beforehand, as
  // SeenChildren does with 0.
  if (p == nullptr) return 0;
  if (count != nullptr) *count = p->count;
  return 1;
}

// The list was allocated by CountIDInList through DMAlloc, so it goes back through DMFree.
TCHKCallbackData::~TCHKCallbackData() { DMFree(counts); }

// ---- passes ----

int TChkDecrementSubordinateCount(NBEntryH& parent) {
  // An absent parent is left alone; its count should be 0 and is set so by the count checks.
  if ((parent.flags() & kEntryPresent) == 0) return 0;
  if (CheckActiveTransaction() != 0) return kErrNoWriteLock;
  uint32_t count = parent.subordinateCount();
  // A stored count of 0 stays 0 and does not wrap round to the largest number.
  return parent.subordinateCount(count > 0 ? count - 1 : 0);
}

int TChkStructureAttributes(NBEntryH& entry, int removeAll) {
  const bool killer2 = (AdvancedOptions() & kAdvKiller2) != 0;
  // Without the clean-up option and without removeAll the values are not even read, so the call
  // costs nothing in an ordinary check.
  if (removeAll == 0 && !killer2) return 0;
  const uint32_t partition = entry.partitionID();
  if (partition == 0 || partition == kSchemaPartition) return 0;
  // For an entry of partition 3 under the clean-up option, with removeAll 0, the loop still runs
  // but only reads, which shows whether the values can be walked.
  const bool remove = removeAll != 0 || (killer2 && partition != kEmulationPartition);
  NBValueH value;
  int st = entry.getAttribute(&value);
  while (st == 0) {
    // The next position is taken before this value may go.
    NBValueH following(value);
    int next = following.next();
    if (next == CIA_ERR_NO_MORE_VALUES) {
      // The copy goes back to the current value before nextAttribute, as the failed next() may
      // have moved it. So the walk goes through the values of one attribute and then on to the
      // next attribute.
      following = value;
      next = entry.nextAttribute(&following);
    }
    if (remove) {
      if (CheckActiveTransaction() != 0) return kErrNoWriteLock;
      st = value.purge();
      if (st != 0) break;
    }
    value = following;
    st = next;
  }
  // Both codes are the normal end: no further value, or an entry that has none.
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) return 0;
  kelPublish(kMsgValuesUnreadable, "d", st);
  return kDSErrFatal;
}

// An entry flagged as a partition root must be the root its partition's record names. Any other
// entry must lie in its parent's partition, or in the external references when that partition is a
// subordinate reference. `handle` is the caller's and is moved between partitions here.
int TChkEntriesPartitionContainment(NBEntryH& entry, NBEntryH& parent, NBPartitionH& handle) {
  const uint32_t id = entry.id();
  const uint32_t partition = entry.partitionID();
  const unsigned flags = entry.flags();
  bool bad = partition == kNoID;
  if (!bad) {
    int st = handle.use(partition);
    // An unknown partition is a finding to repair; other failures to open a record mean that the
    // table cannot be read, and they stop the run.
    if (st == CIA_ERR_NO_MORE_PARTITIONS) {
      bad = true;
    } else if (st != 0) {
      mnlSetAbortOperation(1);
      return st;
    } else if ((flags & kEntryRoot) != 0) {
      if (handle.rootID() == id) return 0;
      bad = true;
    }
  }
  Name dotted;
  // Reached only when the flag is wrong or the partition is unknown. Once the flag is cleared the
  // entry is treated as an ordinary one and placed by its parent.
  if ((flags & kEntryRoot) != 0) {
    if (CheckActiveTransaction() != 0) return kErrNoWriteLock;
    IncrementTotalErrors(1);
    DottedName(id, dotted);
    kelPublish(kMsgRootFlagNotRoot, "");
    kelPublish(kMsgFlagsChanged, "dd", Arg(flags), Arg(flags & ~kEntryRoot));
    Object(id, dotted.text);
    if (int st = entry.flags(flags & ~kEntryRoot)) return st;
    Repaired = 1;
  }
  const uint32_t parentPartition = parent.partitionID();
  int st = handle.use(parentPartition);
  if (st != 0) {
    mnlSetAbortOperation(1);
    return st;
  }
  const bool subordinate = handle.type() == kReplicaSubordinateReference;
  const uint32_t wanted = subordinate ? kExternalPartition : parentPartition;
  if (!bad && partition == wanted) return 0;
  // Asked for before the error is counted, so that the repeat under the exclusive lock reports the
  // move once.
  if (CheckActiveTransaction() != 0) return kErrNoWriteLock;
  IncrementTotalErrors(1);
  DottedName(id, dotted);
  kelPublish(subordinate ? kMsgToExternal : kMsgToParentPartition, "");
  kelPublish(kMsgMovedObject, "ds", Arg(id), Narrow(dotted.text).text);
  kelPublish(kMsgPartitionChanged, "dd", Arg(partition), Arg(wanted));
  st = entry.partitionID(wanted);
  if (st == 0) Repaired = 1;
  return st;
}

int TChkEntryPass(uint32_t id, unsigned* action, TCHKCallbackData& data) {
  Counted counted;
  int st = EntryPass(id, action, data, counted);
  if (st == kErrNoWriteLock) {
    // The pass will run again from the start, so its counters go back and the answer is reset;
    // otherwise the entry and its parent's tally would count double.
    counted.undo(data);
    *action = 0;
    return st;
  }
  if (st != 0) return EntryFailed(id, st, data);
  return 0;
}

int TChkParentPass(uint32_t id, TCHKCallbackData& data) {
  NBEntryH& entry = data.entry;
  // An entry that is gone by now, or one outside the changeable partitions, is no error.
  if (entry.use(id) != 0 || !Cleanable(entry.partitionID())) return 0;
  const uint32_t stored = entry.subordinateCount();
  int st = 0;
  if ((entry.flags() & kEntryPresent) == 0 && stored != 0) {
    if (CheckActiveTransaction() != 0) return kErrNoWriteLock;
    IncrementTotalErrors(1);
    kelPublish(kMsgCountOnAbsent, "");
    kelPublish(kMsgCountChanged, "ddd", Arg(stored), 0, Arg(id));
    st = entry.subordinateCount(0);
  } else {
    const uint32_t seen = SeenChildren(id, data);
    // The tally from the entry checks settles the usual case without walking the children.
    if (seen == stored) return 0;
    uint32_t direct = 0;
    if (const Scanned* scanned = data.scanned ? Find(id, data) : nullptr) {
      // Counted in the walk's scan and kept current.
      direct = scanned->presentChildren;
    } else {
      NBEntryH& child = data.child;
      int walk = child.use(id);
      if (walk == 0) walk = child.child();
      // Counts the present children by stepping from sibling to sibling. DS_ERR_NO_SUCH_ENTRY is
      // the expected end; after another code the number is incomplete, so the stored count is left
      // as it is.
      while (walk == 0) {
        if ((child.flags() & kEntryPresent) != 0) ++direct;
        walk = child.sibling();
      }
      if (walk != DS_ERR_NO_SUCH_ENTRY) {
        IncrementTotalErrors(1);
        kelPublish(kMsgCountWalk, "d", walk);
        return 0;
      }
    }
    // The tally can be too high after a removal. With three children and one removed for its name,
    // the stored count was lowered to 2, the tally says 3 and the direct count 2, so nothing is
    // written.
    if (direct == stored) return 0;
    if (CheckActiveTransaction() != 0) return kErrNoWriteLock;
    IncrementTotalErrors(1);
    kelPublish(kMsgCountWrong, "");
    kelPublish(kMsgCountChanged, "ddd", Arg(stored), Arg(seen), Arg(id));
    st = entry.subordinateCount(seen);
  }
  if (st == 0) {
    Repaired = 1;
    return 0;
  }
  kelPublish(kMsgUpdateFailed, "dd", Arg(id), st);
  data.error = st;
  return kDSErrFatal;
}

int RepairTreeCallBack(SMStatusCallBackTypeTag code, void* data, void* item, void* answer) {
  // Tested on every callback, so a cancel or a failed entry pass ends the walk at its next step.
  if (xcheckQuit()) return kErrCancelled;
  return RepairTreeCBOptions(code, item, answer, *static_cast<TCHKCallbackData*>(data));
}

int DoTreeStructureCheck() {
  // Repaired is set to 0 so that this check sees its own changes alone; every later way out puts
  // the former value back.
  const uint8_t keptRepaired = Repaired;
  const int32_t keptErrors = TotalErrors();
  if (xcheckQuit()) return 0;
  Repaired = 0;
  // The pseudo-server entry and the roots of the external references and
  // of the schema anchor the tree; the emulated server's orphans are
  // grafted without a question.
  unsigned int roots[] = {kNoID, kNoID, kNoID, kNoID};
  unsigned int partitions[] = {kEmulationPartition, kNoID};
  int st = SetLock();
  if (st == 0) {
    {
      NBPartitionH record;
      st = record.use(0);
      // For record 0 the root is taken from type(), whereas the other two records give it through
      // rootID(). The last place of the array stays kNoID.
      if (st == 0) roots[0] = record.type();
      if (st == 0) st = record.use(kExternalPartition);
      if (st == 0) roots[1] = record.rootID();
      if (st == 0) st = record.use(kSchemaPartition);
      if (st == 0) roots[2] = record.rootID();
    }
    ClrLock();
  }
  if (st != 0) {
    kelPublish(kMsgPartitionsFailed, "d", st);
    FailStep(st);
    Repaired = keptRepaired;
    return st;
  }

  TotalAXDObjects = 0;
  int failure = 0;
  {
    TCHKCallbackData data;
    st = TheDIB.checkRepairTrees(roots, nullptr, partitions, kTreeAllPasses, RepairTreeCallBack,
                                 &data, nullptr, nullptr);
    // Taken before the branches below raise the error total themselves; otherwise a failed walk
    // would look like a change.
    const bool changed = Repaired != 0 || TotalErrors() != keptErrors;
    // A failed entry pass has raised the abort flag, so the walk's resulting code is not reported
    // as a failure of the walk; the next branch reports the real cause from data.error.
    if (st != 0 && !xcheckQuit()) {
      IncrementTotalErrors(1);
      if (DBRebuild) {
        kelPublish(kMsgInitFailed, "d", st);
      } else {
        kelPublish(kMsgRebuildAdvice, "");
      }
      failure = st;
    } else if (data.error != 0) {
      IncrementTotalErrors(1);
      // Shown even though the failed pass has stopped the run.
      kelPublishAlways(kMsgAborted, "d", data.error);
      failure = data.error;
    } else if (data.partitionProblem || changed) {
      // Runs when a partition root was purged or when this check found or changed something; the
      // argument tells the two apart.
      DoPartitionTableCheckInternal(changed ? 1 : 0);
    }
    if (!xcheckQuit()) {
      kelPublish(kMsgTotalObjects, "d", Arg(data.totalObjects));
      kelPublish(kMsgTotalSchema, "d", Arg(data.schemaObjects));
      kelPublish(kMsgTotalExternal, "d", Arg(data.externalObjects));
      kelPublish(kMsgTotalReplicas, "d", Arg(data.replicaObjects));
    }
  }
  Repaired = keptRepaired;
  if (failure != 0) {
    FailStep(failure);
    return failure;
  }
  // A stopped run returns the failure recorded for the step, if there is one; a plain cancel
  // without one gives 0.
  return xcheckQuit() && StepFailure() != 0 ? StepFailure() : 0;
}

}  // namespace mendkit
