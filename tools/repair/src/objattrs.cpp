// The attribute checks of one entry: every value against the schema and
// the entry, then the entry's modification stamp and naming values.
#include <cstdint>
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
#include "refcache.h"
#include "schemacheck.h"
#include "support.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "valhandle.h"

namespace mendkit {

// Illegal stamps met so far, counted on past the ten that are reported. The checks below do not
// reset it, so the limit spans entries instead of starting anew with each.
int32_t BadTimeStamps = 0;

namespace {

constexpr unsigned kAttrMsgBadStamps = 1199;
constexpr unsigned kAttrMsgEpochAdvice = 1200;
constexpr unsigned kAttrMsgStampValue = 1201;
constexpr unsigned kAttrMsgNamingFlag = 1203;
constexpr unsigned kAttrMsgFlags = 1204;
constexpr unsigned kAttrMsgAliasClass = 1205;
constexpr unsigned kAttrMsgClassFrom = 1206;
constexpr unsigned kAttrMsgClassTo = 1207;
constexpr unsigned kAttrMsgAliased = 1208;
constexpr unsigned kAttrMsgModStamp = 1209;
constexpr unsigned kAttrMsgAttribute = 1187;
constexpr unsigned kAttrMsgStreamError = 1454;
constexpr unsigned kAttrMsgStreamObject = 1567;

constexpr unsigned kAttrNickACL = 8;
constexpr unsigned kAttrNickAliased = 9;
constexpr unsigned kAttrNickBackLink = 12;
constexpr unsigned kAttrNickIDList = 14;
constexpr unsigned kAttrNickKey18 = 18;
constexpr unsigned kAttrNickInherited = 36;
constexpr unsigned kAttrNickNetAddr57 = 57;
constexpr unsigned kAttrNickNetAddress = 61;
constexpr unsigned kAttrNickPublicKey = 90;
constexpr unsigned kAttrNickReplica = 94;
constexpr unsigned kAttrNickAgedClass = 145;
constexpr unsigned kAttrNickReference = 148;
constexpr unsigned kAttrNick154 = 154;
constexpr unsigned kAttrNick205 = 205;

constexpr uint32_t kValuePerReplica = 0x40000;
constexpr uint32_t kValueIsDamaged = 0x800000;
constexpr uint32_t kDefPerReplica = 0x4000;
constexpr uint32_t kSyntaxDistName = 1;
constexpr uint32_t kSyntaxACL = 17;
constexpr uint32_t kSyntaxStream = 21;
constexpr uint32_t kPerReplicaTarget = 0xFF000024u;
constexpr uint32_t kSpecialSelf = 0xFF000001u;
constexpr uint16_t kFirstIllegalReplica = 1025;
constexpr uint16_t kLastIllegalReplica = 65519;
constexpr int kBadStampReports = 10;
constexpr uint32_t kDaySeconds = 86400;
constexpr unsigned long kShortObituary = 15;
constexpr int kErrIllegalSyntax = -613;
constexpr int kErrStreamMissing = -723;
constexpr uint32_t kVersionOf205 = 84;
constexpr uint32_t kSchemaPartitionOfDefs = 1;

// A public or private key value: its first byte 1 and fifth 4 mark the
// layout whose lengths are checked.
bool BadKey(const uint8_t* data, unsigned long size) {
  // Values without the two marks, or too short to hold them, are not judged and pass as good.
  if (size < 5 || data[0] != 1 || data[4] != 4) return false;
  if (size < 28) return true;
  auto length = [&](size_t at) { return unsigned(data[at]) | unsigned(data[at + 1]) << 8; };
  // The fixed 23 bytes plus five little-endian 16-bit lengths at offsets 16, 18, 20, 22 and 24
  // must fit into the value. Lengths of 100, 100, 50, 50 and 0 give 323, so a value of 322 bytes
  // is bad and a longer one is accepted. The 28-byte test above keeps these reads inside the data.
  unsigned long total = 23;
  for (size_t at = 16; at <= 24; at += 2) total += length(at);
  return total > size || length(16) > 515 || length(18) > 515;
}

// A definition of the schema partition.
bool IsSchemaDefinition(uint32_t id) {
  NBEntryH def;
  return def.use(id) == 0 && def.partitionID() == kSchemaPartitionOfDefs;
}

// Tells whether an ID found in a value has to name an entry of the tree; the special IDs legal for
// the attribute are exempt. For nickname 205 the exemption of kNoID depends on the version: up to
// 84 each ID is tested, above it kNoID is let through.
bool TestedID(uint32_t attribute, bool acl, uint32_t id) {
  if (acl) return !SMIsHardEID(id);
  if (attribute == NickToID(kAttrNick154)) return id != kNoID;
  if (attribute == NickToID(kAttrNick205)) return RegisteredCIAVersion <= kVersionOf205 || id != kNoID;
  if (attribute == NickToID(kAttrNickNetAddr57)) return id != kPerReplicaTarget;
  return id != kSpecialSelf;
}

// What a step decided for the loop over the values.
enum class Next { kStep, kValue, kAttribute };

// The state that the steps of one CheckAttributes call share. The value steps add to naming,
// latest, referenced and backReferencing; CheckEntryWhole and WriteEntryRecord use them once the
// values are done. The entry and the total belong to the caller, so a step that moves the handle
// moves the caller's. classID and classDef stay as set up, even when CheckAliasClass changes the
// stored class.
struct EntryCheck {
  NBEntryH& entry;
  NBPartitionH& partition;
  int* total;
  uint32_t id;
  uint32_t classID;
  SchemaH classDef;
  std::u16string naming;
  TIMESTAMP latest{0, 0, 0};
  bool present;
  uint32_t root;
  // The entry's reference record, while the run writes records.
  bool records;
  std::vector<uint32_t> referenced;
  std::vector<uint32_t> backReferencing;
  // Not present below a parent not present either: the tree check makes a
  // present child of an absent parent so, as this server's own write, and
  // the parent's mend (a copy of another server's) gives the entry back.
  bool underAbsentParent;
};

// Step 19: the IDs a value refers to, each that names no entry of the tree
// mended.
int CheckReferencedIDs(EntryCheck& c, NBValueH& value, uint32_t attribute, bool acl, Next* next) {
  if (attribute == NickToID(kAttrNickReference) && CheckReferences) {
    // Up to 104 a present "Reference" value names an entry that refers to
    // this one.
    if (!c.records || RegisteredCIAVersion > kLastReferenceValueVersion ||
        !(value.flags() & kValuePresent)) {
      return 0;
    }
    std::vector<uint32_t> ids;
    if (int st = ValueNamedIDs(value, &ids)) return st;
    if (!ids.empty()) c.backReferencing.push_back(ids.front());
    return 0;
  }
  const unsigned long size = value.size();
  const void* data = value.data(size);
  if (data == nullptr) return size == 0 ? 0 : ACCESS_ERR_VALUE_NO_DATA;
  unsigned int count = 0;
  unsigned int* listed = nullptr;
  if (int st = CIA->listValueIDs(attribute, size, data, &count, &listed)) return st;
  // The list is copied and the agent's memory freed at once, so that the many returns below have
  // nothing to release.
  std::vector<uint32_t> ids(listed, listed + count);
  if (listed != nullptr) CIA->freeAgentMemory(listed);
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data),
                             static_cast<const uint8_t*>(data) + size);
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  // The header does not advance i, because removing an ID moves the next one into the same place.
  for (size_t i = 0; i < ids.size();) {
    if (xcheckQuit()) return kErrCancelled;
    const uint32_t target = ids[i];
    if (!TestedID(attribute, acl, target) || target == c.id || ObjLookUpObjectInTree(target) == 0) {
      ++i;
      continue;
    }
    // An ID list loses only the four bytes of the bad ID and the value stays, so the total is not
    // lowered. With IDs A, X, B and X missing at i = 1, bytes 4 to 7 go, the list becomes A, B and
    // the next pass tests B at i = 1. ids and bytes must shrink together to keep i * 4 pointing at
    // the right ID.
    if (attribute == NickToID(kAttrNickIDList) && bytes.size() >= (i + 1) * 4) {
      if (int st = ErrorPurgeAttr(c.entry, value, 100, target)) return st;
      bytes.erase(bytes.begin() + static_cast<long>(i * 4), bytes.begin() + static_cast<long>(i * 4 + 4));
      ids.erase(ids.begin() + static_cast<long>(i));
      // The callback works on the entry and value handed to it, stamping before it stores the
      // data, so a failed stamp leaves the old bytes. The caller's handles are then restored from
      // the saved position for the next ID.
      const int st = WriteValue(saved, [&](NBEntryH&, NBValueH& v) {
        const int s = StampLocalWrite(v);
        return s != 0 ? s : v.setData(bytes.size(), bytes.data());
      });
      if (st != 0) return st;
      Repaired = 1;
      if (int s = RestoreSMIValueH(&c.entry, &value, saved)) return s;
      continue;
    }
    if (attribute == NickToID(kAttrNickReplica) && c.entry.partitionID() == kExtrefPartition) {
      uint32_t first = 0;
      if (bytes.size() >= 4) std::memcpy(&first, bytes.data(), 4);
      // A failing ErrorPurgeAttr does not end the entry's check here, unlike in the general case
      // below: the rest of the attribute is skipped and 0 returned.
      if (first != kNoID && ErrorPurgeAttr(c.entry, value, 4, target) != 0) {
        *next = Next::kAttribute;
        return 0;
      }
      Repaired = 1;
      ++i;
      continue;
    }
    // Elsewhere a single ID without an entry costs the whole value. The total is lowered to undo
    // the count CheckAttributes made, and the remaining IDs are not looked at.
    const int st = ErrorPurgeAttr(c.entry, value, 4, target);
    if (st != 0) return st;
    --*c.total;
    *next = Next::kValue;
    return 0;
  }
  return 0;
}

// Step 20: a naming value of an attribute that may name the entry joins the
// naming text; another loses its naming flag.
int CheckNamingValue(EntryCheck& c, NBValueH& value, uint32_t attribute, SchemaH& attrDef) {
  const uint32_t flags = value.flags();
  if (!(flags & kValueNaming)) return 0;
  // One of three grounds is enough: a naming rule from an auxiliary class, a naming rule of the
  // entry's own class, or, for an entry treated as class Unknown, a syntax that can name. The last
  // is needed because class Unknown cannot tell which attributes named the entry before.
  const bool valid =
      MNLValidateIDFromAuxClass(c.id, attribute, RULE_NAMING) ||
      c.classDef.isIDInRule(RULE_NAMING, attribute, false) ||
      (c.classID == NickToID(kUnknownClassNickname) && CIA->syntaxCanName(attrDef.syntax()) != 0);
  if (valid) return FAppendDV(value, c.naming, c.classDef);
  IncrementTotalErrors(1);
  kelPublish(kAttrMsgNamingFlag, "");
  kelPublish(kAttrMsgFlags, "dd", static_cast<int>(flags), static_cast<int>(flags & ~kValueNaming));
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  const int st =
      WriteValue(saved, [](NBEntryH&, NBValueH& v) {
        const int s = StampLocalWrite(v);
        // The flags are read afresh from the value being written, not taken from the copy above,
        // so whatever the stamping did to them is kept. Only the naming flag goes; the data stays.
        return s != 0 ? s : v.flags(v.flags() & ~kValueNaming);
      });
  if (st != 0) return st;
  Repaired = 1;
  uint16_t name[kSchemaNameUnits] = {0};
  kelPublish(kAttrMsgAttribute, "dU", static_cast<int>(value.mts().seconds),
             DefinitionName(attribute, name));
  PublishObjectDN(c.id);
  return RestoreSMIValueH(&c.entry, &value, saved);
}

// Step 21: an alias takes the class of the entry it names. *end set when
// that entry cannot be used.
int CheckAliasClass(EntryCheck& c, NBValueH& value, bool* end) {
  if (value.size() < sizeof(uint32_t)) return 0;
  const void* data = value.data(sizeof(uint32_t));
  if (data == nullptr) return ACCESS_ERR_VALUE_NO_DATA;
  uint32_t aliased = 0;
  std::memcpy(&aliased, data, sizeof aliased);
  NBEntryH target;
  if (target.use(aliased) != 0) {
    *end = true;
    return 0;
  }
  const uint32_t targetClass = target.classID();
  // Class Unknown is a damaged class converted, this server's own: it names
  // no class the alias could take, and would spread that server's damage.
  if (targetClass == NickToID(kUnknownClassNickname)) {
    *end = true;
    return 0;
  }
  const uint32_t ownClass = c.entry.classID();
  // The class of an entry in kExtrefPartition is taken over only when that entry is flagged
  // kEntryBackLinked; otherwise the alias keeps the class it has, without an error being counted.
  if (targetClass == ownClass ||
      (target.partitionID() == kExtrefPartition && !(target.flags() & kEntryBackLinked))) {
    return 0;
  }
  IncrementTotalErrors(1);
  uint16_t name[kSchemaNameUnits] = {0};
  uint16_t dn[kDNUnits] = {0};
  kelPublish(kAttrMsgAliasClass, "");
  kelPublish(kAttrMsgClassFrom, "dU", static_cast<int>(ownClass), DefinitionName(ownClass, name));
  kelPublish(kAttrMsgClassTo, "dU", static_cast<int>(targetClass),
             DefinitionName(targetClass, name));
  kelPublish(kAttrMsgAttribute, "dU", static_cast<int>(value.mts().seconds),
             DefinitionName(value.attrID(), name));
  kelPublish(kAttrMsgAliased, "dU", static_cast<int>(aliased), EntryIdDN(aliased, dn));
  PublishObjectDN(c.id);
  const uint32_t id = c.id;
  // The entry is opened again by ID inside the exclusive write, so the change does not depend on
  // where the caller's handle stands.
  const int st = WriteExclusive([&] {
    NBEntryH e;
    const int s = e.use(id);
    return s != 0 ? s : e.classID(targetClass);
  });
  if (st == 0) Repaired = 1;
  return st;
}

// Step 22: the IDs the value names join the entry's reference list; a
// distinguished name of 0xFFFFFFFF or 0 names nothing and is purged.
int CollectReferences(EntryCheck& c, NBValueH& value, uint32_t attribute, uint32_t syntax,
                      bool* purge, uint32_t* word) {
  const bool present = (value.flags() & kValuePresent) != 0;
  if (!c.records || attribute == NickToID(kAttrNickReference)) return 0;
  // Values that are not present refer to nothing, except those of obituaries and back links, whose
  // IDs are still collected.
  if (!present && attribute != NickToID(kNickObituary) &&
      attribute != NickToID(kAttrNickBackLink)) {
    return 0;
  }
  std::vector<uint32_t> ids;
  if (int st = ValueNamedIDs(value, &ids)) return st;
  if (syntax == kSyntaxDistName && value.size() >= sizeof *word) {
    const void* data = value.data(sizeof *word);
    if (data == nullptr) return ACCESS_ERR_VALUE_NO_DATA;
    std::memcpy(word, data, sizeof *word);
    // This test comes before the IDs are added, so a value about to be purged leaves nothing in
    // the reference list. The word goes back to CheckValue as the argument of the purge.
    if (*word == kNoID || *word == 0) {
      *purge = true;
      return 0;
    }
  }
  AddReferencedIDs(ids, c.id, c.root, &c.referenced);
  return 0;
}

// Whether another present value of the value's attribute holds the same
// bytes. A value set holds each value once: the first of two equal values
// the walk meets is folded away, and the one left then has no twin.
bool HasEqualTwin(EntryCheck& c, NBValueH& value, uint32_t attribute) {
  const unsigned long size = value.size();
  const void* mine = value.data(static_cast<unsigned long>(-1));
  if (mine == nullptr) return false;
  // The bytes are copied before the scan starts, and the scan has its own handle, so the
  // comparison does not rely on the caller's value staying in place.
  const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(mine),
                                   static_cast<const uint8_t*>(mine) + size);
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  // The scan also meets the value itself, so one match means no twin and two mean there is one, at
  // which point it stops. Of two equal values, the first checked counts 2 and is purged; the
  // second then counts 1 and stays. This holds only for a present value, which CheckValue makes
  // sure of before calling.
  int equal = 0;
  {
    NBValueH scan;
    for (int st = FFindPresentAttribute(c.id, attribute, scan); st == 0 && equal < 2;
         st = scan.nextPresent()) {
      if (scan.size() != size) continue;
      const void* theirs = scan.data(static_cast<unsigned long>(-1));
      if (theirs != nullptr && std::memcmp(theirs, bytes.data(), size) == 0) ++equal;
    }
  }
  RestoreSMIValueH(&c.entry, &value, saved);
  return equal > 1;
}

// Steps 3.3 to 3.23 for one value.
int CheckValue(EntryCheck& c, NBValueH& value, uint32_t attribute, int nextStatus, Next* next,
               bool* purged) {
  const uint32_t obituary = NickToID(kNickObituary);
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  CheckObituary(c.entry, value, c.partition, nextStatus);
  // CheckObituary may leave the value gone or the handle elsewhere. A restore that fails is
  // therefore taken as a value that no longer exists and is passed over, not as an error.
  if (RestoreSMIValueH(&c.entry, &value, saved) != 0) {
    *next = Next::kValue;
    return 0;
  }
  // The shared end of the steps that discard a value. The flag, the total and the next move change
  // only when the purge succeeded; a failure goes back as the status and ends the check of the
  // entry.
  auto purge = [&](int code, unsigned argument, Next then) {
    const int st = ErrorPurgeAttr(c.entry, value, code, argument);
    if (st == 0) {
      *purged = true;
      --*c.total;
      *next = then;
    }
    return st;
  };
  // The verdict concerns the attribute and not this one value, so its other values are not
  // visited.
  if (!SMIsHardEID(attribute) && !IsSchemaDefinition(attribute)) {
    return purge(600, attribute, Next::kAttribute);
  }
  // Tested before presence is looked at, so that obituaries too short to use also go from entries
  // that are not present.
  if (attribute == obituary && value.size() <= kShortObituary) return purge(0, 0, Next::kValue);
  bool toLatest = false;
  if (!c.present) {
    // An entry that is not present keeps only its obituaries, apart from the waiting values below.
    // An obituary has its flags cleared and then skips the schema, reference and naming steps,
    // going straight to the stamp comparison at the end.
    if (attribute != obituary) {
      // Its present values wait with it: purged, they would be lost to
      // every server when the entry was this server's alone.
      if (c.underAbsentParent && (value.flags() & kValuePresent)) {
        *next = Next::kValue;
        return 0;
      }
      return purge(500, 0, Next::kAttribute);
    }
    if (value.flags() != 0) {
      if (int st = ObjClearFlags(c.entry, value)) return st;
      Repaired = 1;
    }
    toLatest = true;
  }
  if (!toLatest) {
    if (c.id == NickToID(kNickPseudoServer) && attribute > 0xFF000000u) {
      *next = Next::kAttribute;
      return 0;
    }
    SchemaH attrDef;
    if (int st = attrDef.use(attribute)) return st;
    const uint32_t syntax = attrDef.syntax();
    const unsigned long size = value.size();
    // Step 9: a reference to the per-replica target makes the attribute
    // per replica.
    if (syntax == kSyntaxDistName && size >= 4 && !(value.flags() & kValuePerReplica)) {
      const void* data = value.data(4);
      uint32_t word = 0;
      if (data != nullptr) std::memcpy(&word, data, 4);
      // The flag is set on the attribute through its own call, so the value has to be restored
      // before the steps below read its flags again.
      if (word == kPerReplicaTarget) {
        if (int st = mnlSetAttrPerReplicaFlag(c.id, attribute, kValuePerReplica)) return st;
        if (int st = RestoreSMIValueH(&c.entry, &value, saved)) return st;
      }
    }
    // Step 10: illegal stamps are reported only.
    const TIMESTAMP mts = value.mts();
    // Per-replica values and entries of partition 0 are exempt. A stamp is illegal when it lies in
    // the future or its replica number is from 1025 to 65519; 1024 and 65520 still pass. Errors
    // are counted only for the first ten, like the messages.
    if (c.entry.partitionID() != 0 && !(value.flags() & kValuePerReplica) &&
        !(attrDef.flags() & kDefPerReplica) &&
        (mts.seconds > TMTime() ||
         (mts.replicaNum >= kFirstIllegalReplica && mts.replicaNum <= kLastIllegalReplica))) {
      if (BadTimeStamps < kBadStampReports) {
        uint16_t dn[kDNUnits] = {0};
        IncrementTotalErrors(1);
        kelPublish(kAttrMsgBadStamps, "");
        kelPublish(kAttrMsgEpochAdvice, "");
        kelPublish(kAttrMsgStampValue, "ddU", static_cast<int>(mts.seconds),
                   static_cast<int>(c.id), EntryIdDN(c.id, dn));
      }
      ++BadTimeStamps;
    }
    if (value.flags() & kValueIsDamaged) {
      int gone = 0;
      if (int st = ObjDamagedValue(c.entry, value, c.classDef, &gone)) return st;
      if (gone) {
        *purged = true;
        --*c.total;
        *next = Next::kValue;
        return 0;
      }
      if (int st = RestoreSMIValueH(&c.entry, &value, saved)) return st;
    }
    const void* data = value.data(size);
    if (data == nullptr && size != 0) return ACCESS_ERR_VALUE_NO_DATA;
    // Only the illegal-syntax code condemns the value. Another failure says nothing about the
    // data, so it ends the entry's check and nothing is purged.
    const int valid = CIA->validateValue(0, syntax, attrDef.upper(), attrDef.lower(), size, data);
    if (valid == kErrIllegalSyntax) return purge(8, 0, Next::kValue);
    if (valid != 0) return valid;
    if ((attrDef.flags() & kDefPerReplica) && !(value.flags() & kValuePerReplica)) {
      if (int st = mnlSetAttrPerReplicaFlag(c.id, attribute, kValuePerReplica)) return st;
      if (int st = RestoreSMIValueH(&c.entry, &value, saved)) return st;
      // The data pointer is fetched again because the flag write and the restore come between it
      // and the earlier one.
      data = value.data(size);
    }
    if ((attribute == NickToID(kAttrNickPublicKey) || attribute == NickToID(kAttrNickKey18)) &&
        data != nullptr && BadKey(static_cast<const uint8_t*>(data), size)) {
      return purge(8, 0, Next::kValue);
    }
    const bool present = (value.flags() & kValuePresent) != 0;
    if (attribute == NickToID(kAttrNickBackLink) && present) {
      int gone = 0;
      if (int st = ObjCheckBacklinkSyntax(c.entry, value, &gone)) return st;
      // The back link may have been purged or have lost its present flag. Either way it is taken
      // out of the total, and the later steps, which expect a present link, are left out.
      if (gone || RestoreSMIValueH(&c.entry, &value, saved) != 0 ||
          !(value.flags() & kValuePresent)) {
        --*c.total;
        *next = Next::kValue;
        return 0;
      }
    }
    if (attribute == NickToID(kAttrNickNetAddress) && present &&
        c.classID == NickToID(kAttrNickAgedClass) &&
        uint64_t(mts.seconds) + uint64_t(NetAddrTime) * kDaySeconds < TMTime()) {
      if (int st = ObjCheckNetAddr(c.entry, value)) return st;
      Repaired = 1;
    }
    if (syntax == kSyntaxStream && CheckMailAndStream) {
      unsigned long long streamSize = 0;
      const int st = AddReconcileStream(value, &streamSize);
      // A missing stream leaves the value with nothing to refer to, so it is purged. Other errors
      // may pass, so they are reported and the value is kept, but it then counts neither for the
      // references nor for the latest stamp.
      if (st == kErrStreamMissing) return purge(0, 0, Next::kValue);
      if (st != 0) {
        uint16_t dn[kDNUnits] = {0};
        uint16_t name[kSchemaNameUnits] = {0};
        IncrementTotalErrors(1);
        kelPublish(kAttrMsgStreamError, "dd", st, static_cast<int>(c.id));
        kelPublish(kAttrMsgStreamObject, "UU", EntryIdDN(c.id, dn), DefinitionName(attribute, name));
        *next = Next::kValue;
        return 0;
      }
    }
    const bool acl = attribute == NickToID(kAttrNickACL) || syntax == kSyntaxACL;
    if (acl && size >= 8) {
      data = value.data(8);
      uint32_t protectedID = 0;
      // The protected ID is the second four-byte word of the value. It must be a special ID other
      // than kNoID or the entry of a schema definition, or the value is purged.
      if (data != nullptr) std::memcpy(&protectedID, static_cast<const uint8_t*>(data) + 4, 4);
      if ((protectedID == kNoID || !SMIsHardEID(protectedID)) &&
          !IsSchemaDefinition(protectedID)) {
        return purge(14, protectedID, Next::kValue);
      }
      if ((value.flags() & kValuePresent) && HasEqualTwin(c, value, attribute)) {
        return purge(0, 0, Next::kValue);
      }
    }
    // This runs before the naming and collecting steps so that a value purged for a bad ID adds
    // neither naming text nor references. A move other than kStep means that the value is finished
    // with.
    if (int st = CheckReferencedIDs(c, value, attribute, acl, next)) return st;
    if (*next != Next::kStep) return 0;
    if (int st = CheckNamingValue(c, value, attribute, attrDef)) return st;
    if (attribute == NickToID(kAttrNickAliased) && (value.flags() & kValuePresent)) {
      bool end = false;
      if (int st = CheckAliasClass(c, value, &end)) return st;
      if (end) {
        *next = Next::kAttribute;
        // The status 1 is a signal to CheckAttributes and not an error: it ends the whole entry's
        // check with success, without the stamp, naming and record steps.
        return 1;
      }
    }
    bool nothing = false;
    uint32_t word = 0;
    if (int st = CollectReferences(c, value, attribute, syntax, &nothing, &word)) return st;
    if (nothing) return purge(4, word, Next::kValue);
    // Per-replica values are left out because their stamps are local to one server and must not
    // push the entry's stamp forward. The stamp is read again here, since an earlier step may have
    // rewritten the value with a new one.
    if (!(attrDef.flags() & kDefPerReplica) && (value.flags() & kValuePresent) &&
        !(value.flags() & kValuePerReplica)) {
      const TIMESTAMP stamp = value.mts();
      if (CIA->compareTimeStamps(&stamp, &c.latest) > 0) c.latest = stamp;
    }
    return 0;
  }
  // A non-present entry's obituary counts for the latest stamp as it is.
  SchemaH attrDef;
  // A definition that cannot be opened is no error here; the latest stamp just stays as it is.
  if (attrDef.use(attribute) == 0 && !(attrDef.flags() & kDefPerReplica) &&
      (value.flags() & kValuePresent) && !(value.flags() & kValuePerReplica)) {
    const TIMESTAMP stamp = value.mts();
    if (CIA->compareTimeStamps(&stamp, &c.latest) > 0) c.latest = stamp;
  }
  return 0;
}

// Steps 4 and 5: the modification stamp and the naming values of the entry.
int CheckEntryWhole(EntryCheck& c) {
  if (int st = c.entry.use(c.id)) return st;
  const uint32_t partition = c.entry.partitionID();
  const TIMESTAMP mts = c.entry.mts();
  // The entry's stamp may not be older than the newest stamp collected from its values. It is only
  // ever raised: with an entry stamped 900 and a latest of 1000 the entry gets 1000, while one
  // stamped 1100 is left alone. If no value counted, latest is still zero and nothing is written.
  if (partition != kExtrefPartition && partition != 0 &&
      CIA->compareTimeStamps(&mts, &c.latest) < 0) {
    IncrementTotalErrors(1);
    kelPublish(kAttrMsgModStamp, "");
    PublishObjectDN(c.id);
    const TIMESTAMP latest = c.latest;
    const uint32_t id = c.id;
    const int st = WriteExclusive([&] {
      NBEntryH e;
      const int s = e.use(id);
      return s != 0 ? s : e.mts(latest);
    });
    if (st != 0) return st;
    Repaired = 1;
    if (int s = c.entry.use(c.id)) return s;
  }
  if (!c.present || partition == kExtrefPartition || c.id == NickToID(kNickPseudoServer)) return 0;
  const auto* text = reinterpret_cast<const unsigned short*>(c.naming.c_str());
  // An empty naming text goes to correction without being checked, since a present entry outside
  // kExtrefPartition needs a name.
  if (!c.naming.empty() && CIA->checkNamingText(text, c.classID, nullptr) == 0) return 0;
  return ObjCorrectNaming(c.entry, c.classDef, c.classID, c.naming);
}

// Steps 7 and 8: the entries that refer to this one (above 104, from the
// store's list), then the entry's record in the cache and its index.
int WriteEntryRecord(EntryCheck& c) {
  if (!c.records) return 0;
  if (int st = c.entry.use(c.id)) return st;
  // Up to this version CheckReferencedIDs gathered the IDs from the "Reference" values, and above
  // it that step adds none, so the list has one source in either case.
  if (RegisteredCIAVersion > kLastReferenceValueVersion) {
    unsigned int id = 0;
    int st = c.entry.firstReferenceToMe(&id, true, nullptr);
    for (; st == 0; st = c.entry.nextReferenceToMe(&id, true, nullptr)) {
      c.backReferencing.push_back(id);
    }
    // Running out of referring entries is the normal end of the walk; any other status means an
    // incomplete list, which must not be written as the record.
    if (st != DS_ERR_NO_SUCH_ENTRY) return st;
  }
  return WriteReferenceRecord(c.id, c.referenced, c.backReferencing);
}

}  // namespace

// Sets up the shared state, passes the values of each attribute to CheckValue, then checks the
// entry as a whole and writes its record. The first error skips the stages after it, so no record
// is written from a partial walk. The total grows by one for each value reached and shrinks again
// for those discarded.
int CheckAttributes(NBEntryH& entry, NBPartitionH& partition, TIMESTAMP** /*list*/,
                    int /*recordTimes*/, int* totalValues, unsigned treeRootID) {
  const uint32_t id = entry.id();
  uint32_t classID = entry.classID();
  // An entry whose class is missing or is no class definition is checked by the rules of class
  // Unknown; the stored class is not changed here.
  if (classID == kNoID || !IsClassDefinitionEntry(classID))
    classID = NickToID(kUnknownClassNickname);
  const bool present = (entry.flags() & kEntryPresent) != 0;
  bool underAbsentParent = false;
  if (!present) {
    NBEntryH parent;
    underAbsentParent = parent.use(entry.parentID()) == 0 && !(parent.flags() & kEntryPresent);
  }
  EntryCheck c{entry, partition, totalValues, id, classID, SchemaH(), std::u16string(),
               TIMESTAMP{0, 0, 0}, present, treeRootID, ReferenceRecordsOn(), {}, {},
               underAbsentParent};
  int st = c.classDef.use(classID);
  if (st == 0) st = CheckBaseClassFlags(id);
  if (st == 0) st = entry.use(id);
  std::vector<uint32_t> attributes;
  if (st == 0) st = EntryAttributes(entry, &attributes);
  for (size_t a = 0; st == 0 && a < attributes.size(); ++a) {
    const uint32_t attribute = attributes[a];
    // The positions of all the values are saved before the first is checked, because the checks
    // purge and rewrite values, which would upset a walk still under way.
    std::vector<VALHANDLE> values;
    NBValueH value;
    int walk = entry.getAttribute(&value, attribute);
    for (; walk == 0; walk = value.next()) {
      VALHANDLE saved{};
      SaveSMIValueH(value, &saved);
      values.push_back(saved);
    }
    // These two codes are the ordinary end of the walk or an attribute without values; others stop
    // the check.
    if (walk != CIA_ERR_NO_MORE_VALUES && walk != CIA_ERR_NO_SUCH_VALUE) {
      st = walk;
      break;
    }
    bool purged = false;
    for (size_t i = 0; i < values.size(); ++i) {
      if (xcheckQuit()) {
        st = kErrCancelled;
        break;
      }
      // A position that cannot be restored belongs to a value an earlier step took away, so it is
      // passed over without being counted.
      if (RestoreSMIValueH(&entry, &value, values[i]) != 0) continue;
      purged = false;
      ++*totalValues;
      // The inherited ACL is checked as a whole by entry ID, so the first value reached stands for
      // the attribute and only one is counted.
      if (attribute == NickToID(kAttrNickInherited)) {
        st = MNLCheckInheritedACL(id);
        if (st == 0) st = entry.use(id);
        break;
      }
      Next next = Next::kStep;
      // CheckObituary learns through this status whether more values follow: of three positions,
      // the first two pass 0 and the third passes CIA_ERR_NO_MORE_VALUES.
      st = CheckValue(c, value, attribute, i + 1 < values.size() ? 0 : CIA_ERR_NO_MORE_VALUES, &next,
                      &purged);
      if (st == 1) {
        // The aliased entry could not be used: the check ends as it stands.
        FreeSampleKeys();
        return 0;
      }
      if (st != 0 || next == Next::kAttribute) break;
    }
    // The flag is reset for each value, so it speaks for the last one reached: the back-link check
    // is left out when that one was purged.
    if (st == 0 && !purged && attribute == NickToID(kNickObituary)) {
      if (entry.use(id) == 0) CheckBacklinkObituary(entry);
    }
    if (st == 0) st = entry.use(id);
  }
  if (st == 0) st = CheckEntryWhole(c);
  if (st == 0 && xcheckQuit()) st = kErrCancelled;
  if (st == 0) st = WriteEntryRecord(c);
  FreeSampleKeys();
  // The caller gets the handle back on the entry after failures too. The result is ignored so that
  // it does not replace the status of the check.
  entry.use(id);
  return st;
}

}  // namespace mendkit
