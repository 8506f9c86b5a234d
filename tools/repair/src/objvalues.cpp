// The small repairs of one value that the attribute checks call: obituary
// checks, old addresses, flags of values of a non-present entry, damaged
// values, back links, naming values; the naming text, the entry lookup of
// the walk and the per-replica flag setter.
#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "referrals.h"
#include "tool.h"
#include "valhandle.h"

namespace mendkit {

namespace {

constexpr unsigned kValMsgBlank = 5;
constexpr unsigned kValMsgComma = 1177;
constexpr unsigned kValMsgPresentObituary = 1186;
constexpr unsigned kValMsgAttribute = 1187;
constexpr unsigned kValMsgMarkedPurge = 1190;
constexpr unsigned kValMsgNoPrimary = 1191;
constexpr unsigned kValMsgBadServer = 1192;
constexpr unsigned kValMsgOldRDN = 1193;
constexpr unsigned kValMsgOnEntry = 1194;
constexpr unsigned kValMsgRoot = 1195;
constexpr unsigned kValMsgNewRDN = 1196;
constexpr unsigned kValMsgRemovingNaming = 1210;
constexpr unsigned kValMsgNamingNotAdded = 1211;
constexpr unsigned kValMsgNamingAdded = 1212;
constexpr unsigned kValMsgNamingTo = 1215;
// A single bit in a value's flags. ObjDamagedValue masks it out and leaves the rest, so flags of
// 0x800001 become 0x1.
constexpr uint32_t kValueDamaged = 0x800000;
// CheckObituary asks kelCheckThreadFlag for this bit before it restamps an obituary. The
// MENDREL:TSObits step in operations.cpp carries the same number, 0x2.
constexpr uint32_t kAdvTSObits = 0x2;
// Codes handed to ErrorPurgeAttr. The kPurge ones go out while the value is still as it was found,
// the kReport ones after a write has already changed its flags.
constexpr int kPurgeInvalidID = 4;
constexpr int kPurgeBacklinkServer = 12;
constexpr int kPurgeDamagedOptional = 16;
constexpr int kReportClearedFlags = 180;
constexpr int kReportOldAddress = 210;
constexpr int kReportBadBacklink = 220;
constexpr int kReportDamagedMandatory = 230;
constexpr uint32_t kObituaryStatePurge = 4;
constexpr unsigned kPerReplicaPartition = 0;
constexpr char16_t kBinderyType[] = u"Bindery Type";

// An obituary value as these checks read it: the words up to byte 28; a
// shorter value is left to the syntax check.
inline constexpr size_t kObituaryBytes = 28;
// Reads fields out of a raw copy with memcpy, so the bytes need no alignment. The accessors check
// no bounds: they rely on ReadObituary refusing anything under 28 bytes, and the furthest read,
// word(24), ends exactly at byte 27.
struct Obituary {
  // Holds the whole value, not just the first 28 bytes, so that writing it back after setState
  // keeps whatever follows them.
  std::vector<uint8_t> data;
  uint16_t type() const { return U16(0); }
  uint16_t state() const { return U16(2); }
  TIMESTAMP stamp() const {
    TIMESTAMP ts{};
    std::memcpy(&ts, data.data() + 8, sizeof ts);
    return ts;
  }
  uint32_t word(size_t at) const {
    uint32_t w = 0;
    std::memcpy(&w, data.data() + at, sizeof w);
    return w;
  }
  // Changes this copy only; the stored value follows when the caller passes data to setData.
  void setState(uint16_t s) { std::memcpy(data.data() + 2, &s, sizeof s); }
  uint16_t U16(size_t at) const {
    uint16_t v = 0;
    std::memcpy(&v, data.data() + at, sizeof v);
    return v;
  }
};

// 0 with the copy, 1 for a value too short to read, or -731.
int ReadObituary(NBValueH& value, Obituary* out) {
  const unsigned long size = value.size();
  // A value of 27 bytes gives 1 and one of 28 is read. Callers have to tell this positive answer
  // from a negative status, as 1 means skip and not failure.
  if (size < kObituaryBytes) return 1;
  const auto* data = static_cast<const uint8_t*>(value.data(size));
  if (data == nullptr) return ACCESS_ERR_VALUE_NO_DATA;
  out->data.assign(data, data + size);
  return 0;
}

void PublishValueAttribute(uint32_t attribute, uint32_t seconds) {
  uint16_t name[kSchemaNameUnits] = {0};
  kelPublish(kValMsgAttribute, "dU", static_cast<int>(seconds), DefinitionName(attribute, name));
}

// The agent's order of two stamps: below, at or above 0.
int CompareTimeStamps(const TIMESTAMP& a, const TIMESTAMP& b) {
  return CIA->compareTimeStamps(&a, &b);
}

// The handle again on its value after a write under another lock.
int Reposition(NBEntryH& entry, NBValueH& value, const VALHANDLE& saved) {
  return RestoreSMIValueH(&entry, &value, saved);
}

// Whether an old-name obituary is matched by a new-name one on an entry of
// the same name under the parent (or that entry is an empty external
// reference).
int OldNameMatched(NBEntryH& entry, const Obituary& old, bool* matched) {
  *matched = false;
  uint16_t rdn[CIA_RDN_UNITS + 1] = {0};
  if (int st = entry.rdn(rdn, CIA_RDN_UNITS + 1)) return st;
  NBEntryH sibling;
  if (int st = sibling.use(entry.parentID())) return st;
  // The loop ends at the first match. The entry's own position is not disturbed, because the
  // search moves a handle of its own.
  for (int st = sibling.child(); st == 0 && !*matched; st = sibling.sibling()) {
    uint16_t other[CIA_RDN_UNITS + 1] = {0};
    // The entry is not its own counterpart.
    if (sibling.id() == entry.id()) continue;
    if (sibling.rdn(other, CIA_RDN_UNITS + 1) != 0 || !CSameRDN(rdn, other)) continue;
    NBValueH value;
    // With no attribute named, a failure here means no value at all could be got from the entry,
    // which counts as a match only in the external reference partition.
    if (sibling.getAttribute(&value) != 0 && sibling.partitionID() == kExtrefPartition) {
      *matched = true;
      break;
    }
    for (int s = sibling.getAttribute(&value, NickToID(kNickObituary)); s == 0; s = value.next()) {
      Obituary seen;
      if (ReadObituary(value, &seen) != 0) continue;
      if (seen.type() != kObitNewRDN && seen.state() == kObituaryStatePurge) continue;
      uint16_t name[kSchemaNameUnits] = {0};
      kelPublish(kValMsgNewRDN, "dU", static_cast<int>(value.mts().seconds),
                 DefinitionName(value.attrID(), name));
      if (CompareTimeStamps(seen.stamp(), old.stamp()) == 0) *matched = true;
    }
  }
  return 0;
}

}  // namespace

// Works in up to two writes on the same saved handle: an optional restamp, then the removal of the
// present flag. nextStatus is what the caller got when it looked for the following value; it
// decides whether the entry is restamped too.
int CheckObituary(NBEntryH& entry, NBValueH& value, NBPartitionH& partition, int nextStatus) {
  if (value.attrID() != NickToID(kNickObituary)) return 0;
  Obituary obituary;
  int st = ReadObituary(value, &obituary);
  // Only a negative result is a failure; the 1 for a short value becomes 0 here.
  if (st != 0) return st < 0 ? st : 0;
  const uint32_t state = partition.state();
  const uint16_t type = obituary.type();
  // In partition states 80 and 81 the types 7 and 8 may stay present. State 80 with type 7 is left
  // alone, while state 80 with type 3, or type 7 in another state, loses the flag.
  const bool keep = (state == 80 || state == 81) && (type == 7 || type == 8);
  const bool clear = (value.flags() & kValuePresent) && !keep;
  VALHANDLE saved{};
  // Taken before the writes, since each write finds the value again through this handle and the
  // last line uses it to put the caller's handles back.
  SaveSMIValueH(value, &saved);
  if (clear) {
    kelPublish(kValMsgPresentObituary, "");
    PublishValueAttribute(saved.attrID, value.mts().seconds);
    PublishObjectDN(entry.id());
  }
  if ((kelCheckThreadFlag(kAdvTSObits) == 1) && type != kObitInhibitMove) {
    st = WriteValue(saved, [&](NBEntryH& e, NBValueH& v) {
      TIMESTAMP ts{};
      int s = mnlGetTimeStamps(1, e.partitionID(), e.id(), &ts);
      if (s == 0) s = v.mts(ts);
      // The entry's stamp moves once, with its last value, rather than at each value on the way.
      if (s == 0 && nextStatus == CIA_ERR_NO_MORE_VALUES) s = e.mts(ts);
      return s;
    });
    if (st != 0) return st;
  }
  if (clear) {
    st = WriteValue(saved, [](NBEntryH& e, NBValueH& v) {
      TIMESTAMP ts{};
      // The flag goes first and each later step runs only if the one before succeeded. Unlike the
      // local writes further down, this one takes a new stamp and gives it to both the value and
      // the entry.
      int s = v.flags(v.flags() & ~kValuePresent);
      if (s == 0) s = mnlGetTimeStamps(1, e.partitionID(), e.id(), &ts);
      if (s == 0) s = v.mts(ts);
      return s != 0 ? s : e.mts(ts);
    });
    if (st != 0) return st;
    IncrementTotalErrors(1);
    kelPublish(kValMsgMarkedPurge, "");
    Repaired = 1;
  }
  return Reposition(entry, value, saved);
}

// Collects the obituaries that others can refer to by type and stamp. On success the caller owns
// the list and must release it with FreeList; it is null when there are none. On failure the list
// is already released and *out is null.
int GetPrimaryObituaries(unsigned entryID, OBITLIST** out) {
  *out = nullptr;
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(entryID);
  if (st == 0) st = entry.getAttribute(&value, NickToID(kNickObituary));
  for (; st == 0; st = value.next()) {
    Obituary obituary;
    const int read = ReadObituary(value, &obituary);
    // An empty value is an error that drops the whole list, whereas one of 1 to 27 bytes is passed
    // over by the next test.
    if (read < 0 || (read == 1 && value.size() == 0)) {
      st = ACCESS_ERR_VALUE_NO_DATA;
      break;
    }
    if (read == 1) continue;
    const uint16_t type = obituary.type();
    if (type != 0 && type != 1 && type != 2 && type != kObitNewRDN) continue;
    auto* node = static_cast<OBITLIST*>(FAlloc(sizeof(OBITLIST)));
    if (node == nullptr) {
      st = DS_ERR_NO_MEMORY;
      break;
    }
    // Each node goes on the front, so the list runs in reverse of the value order. The search in
    // CheckBacklinkObituary compares type and stamp and does not depend on order.
    node->next = *out;
    node->type = type;
    node->stamp = obituary.stamp();
    *out = node;
  }
  // Running out of values, or having no obituary to begin with, is the normal end.
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) return 0;
  FreeList(*out);
  *out = nullptr;
  return st;
}

// Walks the entry's obituaries against the list of primaries gathered first. Back link obituaries
// are purged or marked by what their server and primary look like, old-name ones by whether a
// counterpart is found. Marking means writing the purge state into the value and not deleting it.
int CheckBacklinkObituary(NBEntryH& entry) {
  OBITLIST* primaries = nullptr;
  int st = GetPrimaryObituaries(entry.id(), &primaries);
  if (st != 0) return st;
  const uint32_t obituaryID = NickToID(kNickObituary);
  const uint32_t entryID = entry.id();
  NBValueH value;
  st = entry.getAttribute(&value, obituaryID);
  while (st == 0) {
    if (xcheckQuit()) {
      st = kErrCancelled;
      break;
    }
    // The following value is located and saved before this one is touched, because a purged value
    // can no longer be stepped from.
    NBValueH next(value);
    const int moved = next.next();
    VALHANDLE after{}, current{};
    if (moved == 0) SaveSMIValueH(next, &after);
    SaveSMIValueH(value, &current);
    Obituary obituary;
    const int read = ReadObituary(value, &obituary);
    if (read < 0) {
      st = read;
      break;
    }
    bool mark = false;
    if (read == 0 && obituary.type() == kObitBacklink) {
      // In a back link obituary the word at 24 is the server's entry and the word at 16 the type
      // of its primary; the primary carries the same stamp.
      const uint32_t serverID = obituary.word(24);
      NBEntryH server;
      if ((st = server.use(serverID)) != 0) break;
      const uint32_t in = server.partitionID();
      // Partitions 0, 1 and 3 are the ones for which ObjLookUpObjectInTree answers -1. A back link
      // to a server held there, or to this server itself, is purged outright.
      if (in == 0 || in == 1 || in == 3 || serverID == GetServerID()) {
        if ((st = ErrorPurgeAttr(entry, value, kPurgeBacklinkServer, serverID)) != 0) break;
      } else if (obituary.state() != kObituaryStatePurge) {
        // Both type and stamp must agree. If word 16 is 1, a primary of type 1 with an equal stamp
        // ends the search, while one of type 2 with that stamp does not; node is null when the
        // list runs out.
        const OBITLIST* node = primaries;
        while (node != nullptr &&
               !(node->type == obituary.word(16) && CompareTimeStamps(node->stamp, obituary.stamp()) == 0)) {
          node = node->next;
        }
        const uint32_t serverClass = server.classID();
        if (node == nullptr) {
          kelPublish(kValMsgNoPrimary, "");
          mark = true;
        } else if (serverClass != NickToID(kUnknownClassNickname) &&
                   serverClass != NickToID(kServerClassNickname)) {
          kelPublish(kValMsgBadServer, "d", static_cast<int>(serverID));
          mark = true;
        }
      }
    } else if (read == 0 && obituary.type() == kObitOldRDN &&
               obituary.state() != kObituaryStatePurge) {
      uint16_t rdn[kRDNUnits] = {0};
      uint16_t name[kSchemaNameUnits] = {0};
      kelPublish(kValMsgOldRDN, "dU", static_cast<int>(value.mts().seconds),
                 DefinitionName(obituaryID, name));
      kelPublish(kValMsgOnEntry, "dU", static_cast<int>(entryID), EntryIdRDN(entryID, rdn));
      // Set ahead of the parent test, so an entry without a parent is marked at once; with a
      // parent, OldNameMatched decides.
      mark = true;
      if (entry.parentID() == kNoID) {
        kelPublish(kValMsgRoot, "d", static_cast<int>(entryID));
      } else {
        bool matched = false;
        if ((st = OldNameMatched(entry, obituary, &matched)) != 0) break;
        mark = !matched;
      }
    }
    if (mark) {
      // The state is changed in the copy and the full copy is written back through the handle
      // saved for this value.
      obituary.setState(kObituaryStatePurge);
      st = WriteValue(current, [&](NBEntryH&, NBValueH& v) {
        return v.setData(obituary.data.size(), obituary.data.data());
      });
      if (st != 0) break;
      Repaired = 1;
      IncrementTotalErrors(1);
      uint16_t name[kSchemaNameUnits] = {0};
      kelPublish(kValMsgMarkedPurge, "");
      kelPublish(kValMsgAttribute, "dU", static_cast<int>(obituaryID),
                 DefinitionName(obituaryID, name));
      PublishObjectDN(entryID);
    }
    // Held back until now so that the last value is still handled; it carries either the end of
    // the values or a real failure.
    if (moved != 0) {
      st = moved;
      break;
    }
    st = RestoreSMIValueH(&entry, &value, after);
  }
  FreeList(primaries);
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE || st == DS_ERR_NO_SUCH_ENTRY) st = 0;
  // Restoring a value handle also positions the entry, so the caller's entry is put back if it has
  // moved.
  if (entry.id() != entryID) entry.use(entryID);
  return st;
}

// Makes no age test of its own: a call means the caller has already judged the address old. The
// present flag is taken off before NetAddrTime is handed on with the report.
int ObjCheckNetAddr(NBEntryH& entry, NBValueH& value) {
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  // A local write: the age is this copy's own, and another server's copy of
  // the value may be newer. The value keeps its stamp, so the change stays
  // on this server and a newer copy still wins over it.
  int st = WriteValue(saved, [](NBEntryH&, NBValueH& v) {
    const TIMESTAMP own = v.mts();
    int s = v.mts(own);
    return s != 0 ? s : v.flags(v.flags() & ~kValuePresent);
  });
  if (st == 0) st = Reposition(entry, value, saved);
  return st != 0 ? st : ErrorPurgeAttr(entry, value, kReportOldAddress, NetAddrTime);
}

int ObjClearFlags(NBEntryH& entry, NBValueH& value) {
  // Read before the write, which sets the flags to 0; a value with flags 0x5 is reported with 5.
  const uint32_t flags = value.flags();
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  int st = WriteValue(saved, [](NBEntryH&, NBValueH& v) {
    const int s = StampLocalWrite(v);
    return s != 0 ? s : v.flags(0);
  });
  if (st == 0) st = Reposition(entry, value, saved);
  return st != 0 ? st : ErrorPurgeAttr(entry, value, kReportClearedFlags, flags);
}

// The class rule decides the repair. An optional attribute loses the value; a mandatory one keeps
// it and only the damaged bit goes, as removal could leave the entry without a value it must have.
// *purged is set to 1 but not cleared here, so the caller must start it at 0.
int ObjDamagedValue(NBEntryH& entry, NBValueH& value, SchemaH& classDefinition, int* purged) {
  if (!classDefinition.isIDInRule(RULE_MANDATORY, value.attrID(), false)) {
    const int st = ErrorPurgeAttr(entry, value, kPurgeDamagedOptional, 0);
    if (st == 0) *purged = 1;
    return st;
  }
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  int st = WriteValue(saved, [](NBEntryH&, NBValueH& v) {
    const int s = StampLocalWrite(v);
    return s != 0 ? s : v.flags(v.flags() & ~kValueDamaged);
  });
  if (st == 0) st = Reposition(entry, value, saved);
  return st != 0 ? st : ErrorPurgeAttr(entry, value, kReportDamagedMandatory, 0);
}

// Takes the first four bytes as the server's entry ID. Without a usable entry the value is purged;
// with an entry of an unfitting class the value stays but loses its present flag, and *purged
// remains 0.
int ObjCheckBacklinkSyntax(NBEntryH& entry, NBValueH& value, int* purged) {
  *purged = 0;
  if (value.size() < sizeof(uint32_t)) return 0;
  const void* data = value.data(sizeof(uint32_t));
  if (data == nullptr) return ACCESS_ERR_VALUE_NO_DATA;
  uint32_t serverID = 0;
  std::memcpy(&serverID, data, sizeof serverID);
  NBEntryH server;
  if (serverID == kNoID || server.use(serverID) != 0) {
    const int st = ErrorPurgeAttr(entry, value, kPurgeInvalidID, serverID);
    if (st == 0) *purged = 1;
    return st;
  }
  const uint32_t serverClass = server.classID();
  // An unknown class or no class is accepted along with the server class, since neither proves
  // that the entry is something else.
  if (serverClass == NickToID(kUnknownClassNickname) ||
      serverClass == NickToID(kServerClassNickname) || serverClass == kNoID) {
    return 0;
  }
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  int st = WriteValue(saved, [](NBEntryH&, NBValueH& v) {
    const int s = StampLocalWrite(v);
    return s != 0 ? s : v.flags(v.flags() & ~kValuePresent);
  });
  if (st == 0) st = Reposition(entry, value, saved);
  return st != 0 ? st : ErrorPurgeAttr(entry, value, kReportBadBacklink, serverID);
}

// Works in three passes: gather the values flagged as naming, take the flag off each, then let the
// agent add naming values from the entry's RDN. An empty namingText skips the first two; its
// contents are not otherwise used.
int ObjCorrectNaming(NBEntryH& entry, SchemaH& /*schema*/, unsigned classID,
                     const std::u16string& namingText) {
  const uint32_t id = entry.id();
  int st = 0;
  if (!namingText.empty()) {
    // Handles are gathered before anything is written, so the walk over the attributes is finished
    // by the time values begin to change.
    std::vector<VALHANDLE> naming;
    NBValueH value;
    for (st = entry.getAttribute(&value); st == 0;) {
      if (value.flags() & kValueNaming) {
        VALHANDLE saved{};
        SaveSMIValueH(value, &saved);
        naming.push_back(saved);
      }
      // The step is tried on a copy. When the attribute has no further value, the original still
      // stands on its last one, and nextAttribute can go on from there.
      NBValueH next(value);
      st = next.next();
      if (st == 0) {
        value = next;
      } else {
        st = entry.nextAttribute(&value);
      }
    }
    if (st != CIA_ERR_NO_MORE_VALUES && st != CIA_ERR_NO_SUCH_VALUE) return st;
    for (const VALHANDLE& saved : naming) {
      // A cancel between two values leaves the earlier ones already without their naming flag.
      if (xcheckQuit()) return kErrCancelled;
      NBEntryH again;
      if ((st = RestoreSMIValueH(&again, &value, saved)) != 0) return st;
      IncrementTotalErrors(1);
      kelPublish(kValMsgBlank, "");
      kelPublish(kValMsgRemovingNaming, "d", static_cast<int>(value.mts().seconds));
      if (!SMIsHardEID(saved.attrID)) {
        uint16_t name[kSchemaNameUnits] = {0};
        kelPublish(kValMsgComma, "U", DefinitionName(saved.attrID, name));
      }
      kelPublish(kValMsgBlank, "");
      st = WriteValue(saved, [](NBEntryH&, NBValueH& v) {
        const int s = StampLocalWrite(v);
        return s != 0 ? s : v.flags(v.flags() & ~kValueNaming);
      });
      if (st != 0) return st;
      Repaired = 1;
      uint16_t rdn[kRDNUnits] = {0};
      kelPublish(kValMsgNamingTo, "U", EntryIdRDN(id, rdn));
      PublishObjectDN(id);
    }
  }
  // The walk and the writes may have left the handle elsewhere, and the RDN must come from this
  // entry.
  if ((st = entry.use(id)) != 0) return st;
  uint16_t rdn[CIA_RDN_UNITS + 1] = {0};
  if ((st = entry.rdn(rdn, CIA_RDN_UNITS + 1)) != 0) return st;
  // The values the agent adds are newer than the entry: its modification
  // stamp follows them, as a write of the entry's values does.
  st = WriteExclusive([&] {
    NBEntryH e;
    TIMESTAMP ts{};
    int s = CIA->addNamingValues(id, classID, rdn);
    if (s == 0) s = e.use(id);
    if (s == 0) s = mnlGetTimeStamps(1, e.partitionID(), id, &ts);
    return s != 0 ? s : e.mts(ts);
  });
  // Counted whether or not the agent succeeds; Repaired is set only on success.
  IncrementTotalErrors(1);
  if (st != 0) {
    kelPublish(kValMsgNamingNotAdded, "d", st);
  } else {
    kelPublish(kValMsgNamingAdded, "");
    Repaired = 1;
  }
  PublishObjectDN(id);
  entry.use(id);
  return st;
}

// Gives 0 for an entry in an ordinary partition, -1 for one in partition 0, 1 or 3, and otherwise
// the status of the failed lookup. Partition 4 gives 0, partition 3 gives -1.
int ObjLookUpObjectInTree(unsigned entryID) {
  NBEntryH entry;
  if (int st = entry.use(entryID)) return st;
  const uint32_t partition = entry.partitionID();
  return partition == 0 || partition == 1 || partition == 3 ? -1 : 0;
}

// Adds one "name=value" part, joined by a plus sign. For an entry of unknown class a leading
// Bindery Type part is set aside and put back last: "Bindery Type=4" with CN and PRN becomes
// "CN=PRN+Bindery Type=4".
int FAppendDV(NBValueH& value, std::u16string& namingText, SchemaH& classDefinition) {
  std::u16string bindery;
  if (classDefinition.id() == NickToID(kUnknownClassNickname) &&
      namingText.compare(0, std::char_traits<char16_t>::length(kBinderyType), kBinderyType) == 0) {
    bindery.swap(namingText);
  }
  SchemaH attribute;
  if (int st = attribute.use(value.attrID())) return st;
  uint16_t name[kSchemaNameUnits] = {0};
  if (int st = attribute.getName(name)) return st;
  const unsigned long size = value.size();
  const auto* data = static_cast<const uint16_t*>(value.data(size));
  if (data == nullptr && size != 0) return ACCESS_ERR_VALUE_NO_DATA;
  // Whole units only: 7 bytes give 3 units. A value of no units still yields the name and the
  // equals sign.
  const size_t units = size / sizeof(uint16_t);
  // One buffer serves both the name and the value, so it is sized for the longer, with two units
  // for each source unit and one over. A count of 300 gives 601.
  std::vector<uint16_t> escaped(2 * (units > kSchemaNameUnits ? units : kSchemaNameUnits) + 1);
  auto append = [&](const uint16_t* text, size_t count) {
    const int n = UncleanName(static_cast<int>(count), text, escaped.data());
    namingText.append(reinterpret_cast<const char16_t*>(escaped.data()), static_cast<size_t>(n));
  };
  if (!namingText.empty()) namingText.push_back(u'+');
  append(name, kSchemaNameUnits);
  namingText.push_back(u'=');
  if (units != 0) append(data, units);
  if (!bindery.empty()) {
    namingText.push_back(u'+');
    namingText += bindery;
  }
  return 0;
}

// Runs the whole pass under one exclusive lock. The values get new stamps but the entry's own
// stamp is not touched.
int mnlSetAttrPerReplicaFlag(unsigned entryID, unsigned attributeID, unsigned flagBits) {
  const int st = WriteExclusive([&] {
    NBEntryH entry;
    NBValueH value;
    int s = entry.use(entryID);
    if (s == 0) s = entry.getAttribute(&value, attributeID);
    for (; s == 0; s = value.next()) {
      // All the wanted bits must be set to skip the value. With flagBits 0x6, a value at 0x2 is
      // written as 0x6, and one at 0x7 keeps its stamp.
      if ((value.flags() & flagBits) == flagBits) continue;
      TIMESTAMP ts{};
      s = mnlGetTimeStamps(1, kPerReplicaPartition, entryID, &ts);
      if (s == 0) s = value.flags(value.flags() | flagBits);
      if (s == 0) s = value.mts(ts);
      if (s != 0) return s;
    }
    return s == CIA_ERR_NO_MORE_VALUES || s == CIA_ERR_NO_SUCH_VALUE ? 0 : s;
  });
  return st;
}

}  // namespace mendkit
