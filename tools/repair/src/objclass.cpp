// The class checks of one entry: its parent's container class, its own
// class, its mandatory and allowed attributes and its "Object Class"
// values; for an external reference the rules of external references.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "schemacheck.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tree/unitext.h"
#include "valhandle.h"

namespace mendkit {

int32_t reportedCacheError = 0;
int32_t UnmendedDamage = 0;

namespace {

constexpr unsigned kMsgNotContainer = 1247;
constexpr unsigned kMsgClassFrom = 1248;
constexpr unsigned kMsgClassTo = 1249;
constexpr unsigned kMsgIllegalClass = 1250;
constexpr unsigned kMsgNotEffective = 1251;
constexpr unsigned kMsgIllegalContainment = 1252;
constexpr unsigned kMsgNoMandatory = 1255;
constexpr unsigned kMsgAddingClassValue = 1258;
constexpr unsigned kMsgIllegalClassValue = 1259;
constexpr unsigned kMsgValueOnEntry = 1201;
constexpr unsigned kMsgNotRepaired = 503;
constexpr unsigned kMsgBaseFlagAdded = 1260;
constexpr unsigned kMsgValueFlags = 1261;
constexpr unsigned kMsgBaseFlagRemoved = 1262;
constexpr unsigned kMsgCacheError = 1321;
constexpr unsigned kMsgCacheAdvice = 1325;
constexpr unsigned kMsgClassIDValue = 1450;
constexpr unsigned kMsgExtrefError = 1263;
constexpr unsigned kMsgExtrefNotPresent = 1264;
constexpr unsigned kMsgExtrefUnlinked = 1265;
constexpr unsigned kMsgExtrefClassChanged = 1266;
constexpr unsigned kMsgExtrefLinkedNoClass = 1267;
constexpr unsigned kMsgExtrefBadName = 1269;
constexpr unsigned kMsgExtrefDeleted = 1270;
constexpr unsigned kMsgExtrefRenamed = 1272;
constexpr unsigned kMsgExtrefMissing = 1273;
constexpr unsigned kMsgStampUpdated = 1550;
constexpr unsigned kMsgExtrefPartitionName = 1547;

// Nicknames of the checks.
constexpr unsigned kNickObjectClass = 64;
constexpr unsigned kNickPublicKey = 90;
constexpr unsigned kNickReplicaRing = 94;
constexpr unsigned kNickStatus = 104;
constexpr unsigned kNickFormerClass = 116;
constexpr unsigned kNickAlias = 121;
constexpr unsigned kNickExternalEntry = 122;
constexpr unsigned kNickPartition = 135;
constexpr unsigned kNickRevision = 176;
constexpr unsigned kNickGUID = 194;

constexpr uint32_t kClassEffective = 0x8;
constexpr uint32_t kClassIsContainer = 0x4;
constexpr uint32_t kClassIsAuxiliary = 0x200000;
constexpr uint32_t kReservedClasses = 0xFF000000u;
constexpr uint16_t kLocalReplicaNumber = 0xFFFC;
constexpr uint32_t kNewInterfaceVersion = 98;
// A class definition's flags word and its bit tested on external references.
constexpr size_t kClassFlagsOffset = 32;
constexpr uint32_t kClassFlagUnlinks = 0x8;
constexpr unsigned kRDNScan = 128;

using DefName = uint16_t[kSchemaNameUnits];

bool EndOfValues(int st) { return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE; }

// The 32-bit word a value holds first; false for a value too short for it.
bool ValueFirstWord(NBValueH& value, uint32_t* word) {
  if (value.size() < sizeof *word) return false;
  const void* data = value.data(sizeof *word);
  if (data == nullptr) return false;
  std::memcpy(word, data, sizeof *word);
  return true;
}

size_t Units(const uint16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// What the class check writes, it writes on the strength of this server's
// own data: a local write (StampLocalWrite). The entry keeps its own stamp,
// so its new class does not travel either, and a copy received from the
// master (as new or newer) puts the good one back.

// Adds a value as a local write (above).
int InsertLocal(NBEntryH& entry, uint32_t attribute, uint32_t flags, unsigned long size,
                const void* data) {
  NBValueH value;
  if (int st = entry.insertAttributeValue(attribute, flags, nullptr, size, data, &value)) return st;
  return StampLocalWrite(value);
}

// Adds a value as a change of the tree: the store gives it a new stamp,
// which the entry's modification stamp follows, so the sync carries it.
int InsertReplicated(NBEntryH& entry, uint32_t attribute, uint32_t flags, unsigned long size,
                     const void* data) {
  NBValueH value;
  if (int st = entry.insertAttributeValue(attribute, flags, nullptr, size, data, &value)) return st;
  TIMESTAMP stamp = value.mts();
  TIMESTAMP now = entry.mts();
  return CIA->compareTimeStamps(&stamp, &now) > 0 ? entry.mts(stamp) : 0;
}

// Stores a new "Former Class" value (in place of the first one, when
// `replace`) holding the class's name, as a local write.
int WriteFormerClass(NBEntryH& entry, uint32_t classID, bool replace) {
  const uint32_t former = NickToID(kNickFormerClass);
  DefName name;
  DefinitionName(classID, name);
  if (replace) {
    NBValueH old;
    const int st = entry.getAttribute(&old, former);
    if (st == 0) {
      if (int p = old.purge()) return p;
    } else if (!EndOfValues(st)) {
      return st;
    }
  }
  const unsigned long size = (Units(name) + 1) * sizeof(uint16_t);
  return InsertLocal(entry, former, kValuePresent, size, name);
}

// Turns the entry into an entry of class Unknown (with the note: its former
// class's name kept; with the flag: marked replaced), as a local write: the
// entry keeps its stamp.
int ReplaceByUnknown(uint32_t id, bool note, bool flag) {
  const uint32_t unknown = NickToID(kUnknownClassNickname);
  uint32_t old = kNoID;
  int st = WriteExclusive([&] {
    NBEntryH entry;
    if (int s = entry.use(id)) return s;
    old = entry.classID();
    if (note && (entry.flags() & kEntryPresent)) {
      if (int s = WriteFormerClass(entry, old, true)) return s;
    }
    if (int s = entry.classID(unknown)) return s;
    return flag ? entry.flags(entry.flags() | kEntryClassReplaced) : 0;
  });
  if (st != 0) return st;
  DefName from, to;
  kelPublish(kMsgClassFrom, "dU", static_cast<int>(old), DefinitionName(old, from));
  kelPublish(kMsgClassTo, "dU", static_cast<int>(unknown), DefinitionName(unknown, to));
  Repaired = 1;
  return 0;
}

// The parent check (step 3): a parent whose class contains nothing becomes
// Unknown unless it is a server.
int CheckParentContainer(NBEntryH& entry, NBEntryH& parent) {
  const uint32_t parentClass = parent.classID();
  if (!(parent.flags() & kEntryPresent) || parentClass == NickToID(kUnknownClassNickname)) return 0;
  if (parentClass == kReservedClassB && parent.partitionID() == kExtrefPartition) return 0;
  if (parentClass >= kReservedClasses && parentClass != kNoID) return 0;
  SchemaH def;
  if (parentClass != kNoID && def.use(parentClass) == 0 && (def.flags() & kClassIsContainer)) {
    return 0;
  }
  IncrementTotalErrors(1);
  DefName name;
  uint16_t rdn[kDNUnits] = {0};
  kelPublish(kMsgNotContainer, "U", DefinitionName(parentClass, name));
  kelPublish(kMsgClassTo, "dU", static_cast<int>(entry.id()), EntryIdDN(entry.id(), rdn));
  if (parentClass != NickToID(kServerClassNickname)) {
    const int st = ReplaceByUnknown(parent.id(), true, true);
    if (st != 0) {
      kelPublish(kMsgFailed, "d", st);
      return st;
    }
  }
  PublishObjectDN(parent.id());
  return 0;
}

// Step 7: the mandatory attributes of `def` the entry lacks; -1 when the
// schema cache named a definition that cannot be used (reported, the run
// stopped).
int CountMissing(NBEntryH& entry, SchemaH& def, bool cacheTest, int* missing) {
  const unsigned count = def.ruleTotalCount(RULE_MANDATORY);
  for (unsigned n = 0; n < count; ++n) {
    if (xcheckQuit()) return kErrCancelled;
    const uint32_t attribute = def.ruleID(RULE_MANDATORY, n);
    NBEntryH attrDef;
    if (cacheTest && attrDef.use(attribute) != 0) {
      if (reportedCacheError == 0) {
        reportedCacheError = 1;
        IncrementTotalErrors(1);
        kelPublish(kMsgCacheError, "d", static_cast<int>(attribute));
        kelPublish(kMsgCacheAdvice, "");
      }
      mnlSetAbortOperation(1);
      return -1;
    }
    NBValueH value;
    const int st = entry.getAttribute(&value, attribute);
    if (st == 0) continue;
    if (!EndOfValues(st)) return st;
    IncrementTotalErrors(1);
    DefName name;
    kelPublish(kMsgNoMandatory, "dU", static_cast<int>(attribute), DefinitionName(attribute, name));
    ++*missing;
  }
  return 0;
}

// The first present value of an attribute; -603 when it has none.
int FirstPresent(NBEntryH& entry, uint32_t attribute, NBValueH* value) {
  int st = entry.getAttribute(value, attribute);
  while (st == 0 && !(value->flags() & kValuePresent)) st = value->next();
  return EndOfValues(st) ? CIA_ERR_NO_SUCH_VALUE : st;
}

struct ClassDefs {
  SchemaH effective;
  SchemaH own;
  SchemaH partition;
  bool root = false;
};

// Step 8: attributes that no class of the entry admits are purged.
int PurgeDisallowed(NBEntryH& entry, ClassDefs& defs) {
  std::vector<uint32_t> attributes;
  if (int st = EntryAttributes(entry, &attributes)) return st;
  for (const uint32_t attribute : attributes) {
    if (xcheckQuit()) return kErrCancelled;
    if (defs.effective.isIDInRule(RULE_OPTIONAL, attribute, false) ||
        defs.effective.isIDInRule(RULE_MANDATORY, attribute, false) ||
        defs.own.isIDInRule(RULE_NAMING, attribute, false)) {
      continue;
    }
    if (defs.root && (defs.partition.isIDInRule(RULE_OPTIONAL, attribute, false) ||
                      defs.partition.isIDInRule(RULE_MANDATORY, attribute, false))) {
      continue;
    }
    if (MNLValidateIDFromAuxClass(entry.id(), attribute, RULE_OPTIONAL)) continue;
    NBValueH value;
    const int st = FirstPresent(entry, attribute, &value);
    if (st == CIA_ERR_NO_SUCH_VALUE) continue;
    if (st != 0) return st;
    if (int p = ErrorPurgeAttr(entry, value, 600, attribute)) return p;
  }
  return 0;
}

// One "Object Class" value as the walk saw it.
struct ClassValue {
  TIMESTAMP cts;
  TIMESTAMP mts;
  uint32_t flags;
  uint32_t classID;
  bool readable;
};

int ClassValues(NBEntryH& entry, std::vector<ClassValue>* out) {
  NBValueH value;
  int st = entry.getAttribute(&value, NickToID(kNickObjectClass));
  while (st == 0) {
    ClassValue v{value.cts(), value.mts(), value.flags(), kNoID, false};
    if (value.size() >= sizeof(uint32_t)) {
      if (!ValueFirstWord(value, &v.classID)) return ACCESS_ERR_VALUE_NO_DATA;
      v.readable = true;
    }
    out->push_back(v);
    st = value.next();
  }
  return EndOfValues(st) ? 0 : st;
}

// Whether the entry's class is the one its replicated base-class "Object
// Class" value names (present, with a real stamp): its record as every
// holder has it, not a write or a fault of this server's own.
int ClassAsReplicated(NBEntryH& entry, bool* out) {
  *out = false;
  std::vector<ClassValue> values;
  if (int st = ClassValues(entry, &values)) return st;
  const uint32_t cls = entry.classID();
  for (const ClassValue& v : values) {
    const bool stamped = v.mts.seconds != 0 || v.mts.replicaNum != 0 || v.mts.eventID != 0;
    if ((v.flags & kValuePresent) && (v.flags & kValueBaseClass) && v.readable && stamped &&
        v.classID == cls)
      *out = true;
  }
  return 0;
}

// Whether the entry's class Unknown is this server's own conversion (the
// check's: the entry marked replaced, or its former class noted as a local
// write), which the sync never sends, rather than a record of class
// Unknown as the tree holds it.
int ConvertedHere(NBEntryH& entry, bool* out) {
  *out = (entry.flags() & kEntryClassReplaced) != 0;
  NBValueH value;
  int st = entry.getAttribute(&value, NickToID(kNickFormerClass));
  for (; st == 0 && !*out; st = value.next()) {
    const TIMESTAMP mts = value.mts();
    const bool local = mts.seconds == 0 && mts.replicaNum == 0 && mts.eventID == 0;
    *out = (value.flags() & kValuePresent) && local;
  }
  return st == 0 || EndOfValues(st) ? 0 : st;
}

// Runs `change` on the entry's "Object Class" value of that creation stamp
// under the exclusive lock.
int ChangeClassValue(uint32_t id, const TIMESTAMP& cts,
                     const std::function<int(NBEntryH&, NBValueH&)>& change) {
  return WriteValue(VALHANDLE{id, NickToID(kNickObjectClass), cts}, change);
}

bool IsAuxiliaryClass(uint32_t classID) {
  SchemaH def;
  return def.use(classID) == 0 && (def.flags() & kClassIsAuxiliary);
}

// A class ID that names no entry of the store at all (not a reserved one).
bool NamesNoEntry(uint32_t classID) {
  NBEntryH def;
  return classID != kNoID && !SMIsHardEID(classID) && def.use(classID) != 0;
}

// The auxiliary-class mark on an "Object Class" value that lacks it.
int AddAuxiliaryMark(NBEntryH& entry, const ClassValue& v) {
  int st = ChangeClassValue(entry.id(), v.cts, [&](NBEntryH&, NBValueH& value) {
    const int s = StampLocalWrite(value);
    return s != 0 ? s : value.flags(value.flags() | kValueAuxiliary);
  });
  if (st != 0) return st;
  NBValueH value;
  st = entry.getAttribute(&value, NickToID(kNickObjectClass), v.cts);
  return st != 0 ? st : ErrorPurgeAttr(entry, value, 240, v.flags);
}

// Step 10: the "Object Class" values name the class list, the effective
// class's value alone carries the base-class flag.
int CheckClassValues(NBEntryH& entry, uint32_t effectiveID, SchemaH& effective, bool root) {
  std::vector<uint32_t> list;
  const unsigned supers = effective.ruleTotalCount(RULE_SUPER_CLASSES);
  list.reserve(supers + 2);
  for (unsigned n = 0; n < supers; ++n) list.push_back(effective.ruleID(RULE_SUPER_CLASSES, n));
  list.push_back(effectiveID);
  // A partition root may name class "Partition" too; the entries the store
  // makes do not, so a missing value of it is no defect.
  const size_t required = list.size();
  if (root) list.push_back(NickToID(kNickPartition));
  const uint32_t objectClass = NickToID(kNickObjectClass);
  bool changed = false;
  uint32_t baseClass = kNoID;
  // The values as the store holds them: read again only after this check
  // wrote to them, which is rare; the walk reads them once per class else.
  std::vector<ClassValue> values;
  bool current = false;
  // A value missing from a record whose class is as the tree holds it (its
  // stamped base-class value names it) is missing from the record every
  // holder has: it is added as a change of the tree, which every holder
  // takes (a holder with a copy of it keeps one, by the same bytes). A
  // record this server changed or lost (no such value) gets its values as
  // a local write.
  bool replicated = false;
  if (int st = ClassAsReplicated(entry, &replicated)) return st;
  auto read = [&]() -> int {
    if (current) return 0;
    values.clear();
    const int st = ClassValues(entry, &values);
    current = st == 0;
    return st;
  };
  for (size_t i = 0; i < required; ++i) {
    const uint32_t cls = list[i];
    if (int st = read()) return st;
    bool named = false;
    for (const ClassValue& v : values) {
      if (!(v.flags & kValuePresent) || !v.readable) continue;
      if (v.flags & kValueBaseClass) baseClass = v.classID;
      if (IsAuxiliaryClass(v.classID) && !(v.flags & kValueAuxiliary)) {
        current = false;
        if (int st = AddAuxiliaryMark(entry, v)) return st;
      }
      if (v.classID == cls) {
        named = true;
        break;
      }
    }
    if (named) continue;
    DefName name;
    IncrementTotalErrors(1);
    kelPublish(kMsgAddingClassValue, "U", DefinitionName(cls, name));
    const uint32_t flags = cls == effectiveID ? (kValuePresent | kValueBaseClass) : kValuePresent;
    const int st = WriteExclusive([&] {
      NBEntryH e;
      const int s = e.use(entry.id());
      if (s != 0) return s;
      if (!replicated) return InsertLocal(e, objectClass, flags, sizeof cls, &cls);
      return InsertReplicated(e, objectClass, flags, sizeof cls, &cls);
    });
    current = false;
    if (st != 0) return st;
    Repaired = 1;
    changed = true;
  }
  // The note of the former class goes only where it stays: on an entry of
  // class Unknown (which step 8 leaves alone) or one whose classes admit
  // it. Elsewhere (a class a good copy from another server gave back) the
  // next run's step 8 purges it, and the check never settles in one run.
  const uint32_t note = NickToID(kNickFormerClass);
  const bool noted = effectiveID == NickToID(kUnknownClassNickname) ||
                     effective.isIDInRule(RULE_OPTIONAL, note, false) ||
                     effective.isIDInRule(RULE_MANDATORY, note, false) ||
                     MNLValidateIDFromAuxClass(entry.id(), note, RULE_OPTIONAL);
  if (baseClass != kNoID && changed && noted) {
    current = false;
    const int st = WriteExclusive([&] {
      NBEntryH e;
      const int s = e.use(entry.id());
      return s != 0 ? s : WriteFormerClass(e, baseClass, true);
    });
    if (st != 0) return st;
  }
  if (int st = read()) return st;
  // Takes a value out here alone: a local write of this store's own damage.
  const auto purge = [&](const ClassValue& v) {
    const int st =
        ChangeClassValue(entry.id(), v.cts, [](NBEntryH&, NBValueH& val) { return val.purge(); });
    if (st == 0) {
      Repaired = 1;
      changed = true;
    }
    return st;
  };
  std::vector<bool> used(list.size(), false);
  for (const ClassValue& v : values) {
    if (xcheckQuit()) return kErrCancelled;
    if (!(v.flags & kValuePresent) && v.readable && NamesNoEntry(v.classID)) {
      // Removed, it is still this store's own damage (a schema update may
      // leave one so): no server can take it, so it goes here as a present
      // one does.
      IncrementTotalErrors(1);
      kelPublish(kMsgClassIDValue, "d", static_cast<int>(v.classID));
      if (int st = purge(v)) return st;
      continue;
    }
    if (!(v.flags & kValuePresent) || !v.readable) continue;
    NBValueH value;
    if (int st = entry.getAttribute(&value, objectClass, v.cts)) return st;
    const int clean = CleanUpObjectClassValue(entry, value);
    if (clean == 0) {
      changed = true;
      continue;
    }
    if (clean < 0) return clean;
    if (v.classID == 0) return ACCESS_ERR_VALUE_NO_DATA;
    bool listed = false;
    for (size_t i = 0; i < list.size() && !listed; ++i) {
      if (!used[i] && list[i] == v.classID) used[i] = listed = true;
    }
    if (!listed && !MNLValidateIDFromAuxClass(entry.id(), v.classID, RULE_SUPER_CLASSES)) {
      IncrementTotalErrors(1);
      DefName name;
      if (IsClassDefinitionEntry(v.classID)) {
        // A replicated value (a real stamp) naming a class of the schema
        // that every server shares, on an entry whose class is as the tree
        // holds it: the value every holder has breaks the rule, not this
        // server's own data, and a local removal would leave this server
        // apart from the others for good. Reported and left as it is, in
        // words that claim no deletion: the value, then "not repaired".
        const bool stamped = v.mts.seconds != 0 || v.mts.replicaNum != 0 || v.mts.eventID != 0;
        bool shared = false;
        if (stamped) {
          if (int st = ClassAsReplicated(entry, &shared)) return st;
        }
        if (shared) {
          uint16_t dn[kDNUnits] = {0};
          kelPublish(kMsgValueOnEntry, "ddU", static_cast<int>(v.classID),
                     static_cast<int>(entry.id()), EntryIdDN(entry.id(), dn));
          kelPublish(kMsgNotRepaired, "");
          continue;
        }
        kelPublish(kMsgIllegalClassValue, "U", DefinitionName(v.classID, name));
      } else {
        kelPublish(kMsgClassIDValue, "d", static_cast<int>(v.classID));
      }
      if (int st = purge(v)) return st;
      continue;
    }
    const bool base = v.classID == effectiveID;
    if (base == ((v.flags & kValueBaseClass) != 0)) continue;
    const uint32_t flags = base ? (v.flags | kValueBaseClass) : (v.flags & ~kValueBaseClass);
    IncrementTotalErrors(1);
    DefName name;
    kelPublish(base ? kMsgBaseFlagAdded : kMsgBaseFlagRemoved, "dU", static_cast<int>(v.mts.seconds),
               DefinitionName(v.classID, name));
    kelPublish(kMsgValueFlags, "dd", static_cast<int>(v.flags), static_cast<int>(flags));
    const int st = ChangeClassValue(entry.id(), v.cts, [&](NBEntryH&, NBValueH& val) {
      const int s = StampLocalWrite(val);
      return s != 0 ? s : val.flags(flags);
    });
    if (st != 0) return st;
    Repaired = 1;
    changed = true;
  }
  if (xcheckQuit()) return kErrCancelled;
  if (changed) PublishObjectDN(entry.id());
  return 0;
}

// A relative name that no sibling has and that FParseRDN accepts: the
// entry's type (or "CN") and its ID, with a count added while taken.
int NewExtrefName(NBEntryH& entry, uint16_t* out, size_t units) {
  uint16_t rdn[CIA_RDN_UNITS + 1] = {0};
  const int read = entry.rdn(rdn, CIA_RDN_UNITS + 1);
  std::u16string type;
  for (size_t i = 0; read == 0 && rdn[i] != 0 && rdn[i] != '='; ++i) {
    const uint16_t c = rdn[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain) {
      type.clear();
      break;
    }
    type.push_back(static_cast<char16_t>(c));
  }
  if (type.empty() || rdn[type.size()] != '=') type = u"CN";
  for (unsigned n = 0; n < 1000; ++n) {
    char digits[32];
    const int len = n == 0 ? snprintf(digits, sizeof digits, "EXTREF_%08X", entry.id())
                           : snprintf(digits, sizeof digits, "EXTREF_%08X_%u", entry.id(), n);
    std::u16string name = type + u"=";
    for (int i = 0; i < len; ++i) name.push_back(static_cast<char16_t>(digits[i]));
    if (name.size() + 1 > units) return kErrBadRDN;
    for (size_t i = 0; i < name.size(); ++i) out[i] = name[i];
    out[name.size()] = 0;
    NBEntryH sibling;
    const int st = sibling.use(entry.parentID(), out, DotDelims, 0);
    if (st == DS_ERR_NO_SUCH_ENTRY) return 0;
    if (st != 0) return st;
  }
  return kErrBadRDN;
}

// Steps 2 and 3 of CheckExtrefClass; *repaired set when something changed.
int ExtrefFlagsAndName(NBEntryH& entry, bool* repaired) {
  if (entry.classID() == kNoID && (entry.flags() & kEntryBackLinked)) {
    IncrementTotalErrors(1);
    kelPublish(kMsgExtrefLinkedNoClass, "");
    const uint32_t id = entry.id();
    const int st = WriteExclusive([&] {
      NBEntryH e;
      const int s = e.use(id);
      return s != 0 ? s : e.flags(e.flags() & ~kEntryBackLinked);
    });
    if (st != 0) {
      kelPublish(kMsgFailed, "d", st);
      return st;
    }
    *repaired = true;
  }
  if (entry.id() == GetRootID()) return 0;
  uint16_t rdn[CIA_RDN_UNITS + 1] = {0};
  if (int st = entry.rdn(rdn, CIA_RDN_UNITS + 1)) return st;
  if (FParseRDN(rdn) == 0) return 0;
  IncrementTotalErrors(1);
  kelPublish(kMsgExtrefBadName, "U", rdn);
  const uint32_t id = entry.id();
  int st = 0;
  if (entry.subordinateCount() == 0) {
    const uint32_t flags = entry.flags();
    kelPublish(kMsgExtrefDeleted, "dd", static_cast<int>(flags),
               static_cast<int>(flags & ~kEntryPresent));
    st = WriteExclusive([&] {
      NBEntryH e;
      const int s = e.use(id);
      return s != 0 ? s : e.flags(e.flags() & ~kEntryPresent);
    });
  } else {
    uint16_t name[CIA_RDN_UNITS + 1] = {0};
    st = NewExtrefName(entry, name, CIA_RDN_UNITS + 1);
    if (st == 0) {
      kelPublish(kMsgExtrefRenamed, "U", name);
      st = WriteExclusive([&] {
        NBEntryH e;
        const int s = e.use(id);
        return s != 0 ? s : e.setRDN(name, DotDelims);
      });
    }
  }
  if (st != 0) {
    kelPublish(kMsgFailed, "d", st);
    return st;
  }
  *repaired = true;
  return 0;
}

// Writes one change to the external reference under the exclusive lock;
// a failure is reported with 1421.
int ExtrefWrite(uint32_t id, const std::function<int(NBEntryH&)>& change) {
  const int st = WriteExclusive([&] {
    NBEntryH e;
    const int s = e.use(id);
    return s != 0 ? s : change(e);
  });
  if (st != 0) kelPublish(kMsgFailed, "d", st);
  return st;
}

// Step 1 (and 9): the class of an entry that may not have one.
int RemoveExtrefClass(NBEntryH& entry) {
  IncrementTotalErrors(1);
  kelPublish(kMsgExtrefClassChanged, "dd", static_cast<int>(entry.classID()),
             static_cast<int>(kNoID));
  return ExtrefWrite(entry.id(), [](NBEntryH& e) { return e.classID(kNoID); });
}

// Step 6: partition 2's last-issued stamp not ahead of now, the entry's
// modification not ahead of it. *last gets the partition's seconds.
int ExtrefStamps(NBEntryH& entry, uint32_t* last) {
  NBPartitionH partition;
  if (int st = partition.use(kExtrefPartition)) return st;
  TIMESTAMP issued = partition.lastTimeStampIssued();
  const uint32_t now = TMTime();
  if (issued.seconds > now) {
    issued.seconds = now;
    const int st = WriteExclusive([&] {
      NBPartitionH p;
      const int s = p.use(kExtrefPartition);
      return s != 0 ? s : p.lastTimeStampIssued(issued);
    });
    if (st != 0) {
      kelPublish(kMsgFailed, "d", st);
      return st;
    }
    kelPublish(kMsgStampUpdated, "m", kMsgExtrefPartitionName);
  }
  *last = issued.seconds;
  if (entry.mts().seconds > issued.seconds) {
    const TIMESTAMP ts{issued.seconds, 0, 0};
    if (int st = ExtrefWrite(entry.id(), [&](NBEntryH& e) { return e.mts(ts); })) return st;
  }
  return 0;
}

// Step 7: only the attributes an external reference may hold stay.
int ExtrefAttributes(NBEntryH& entry, bool killer3, uint32_t last, bool* named, bool* key) {
  std::vector<uint32_t> allowed = {NickToID(kNickReference), NickToID(kNickStatus),
                                   NickToID(kNickRevision),   NickToID(kNickPublicKey),
                                   NickToID(kNickGUID),       NickToID(kNickReplicaRing)};
  if (!killer3) allowed.push_back(NickToID(kNickObituary));
  std::vector<uint32_t> attributes;
  if (int st = EntryAttributes(entry, &attributes)) return st;
  for (const uint32_t attribute : attributes) {
    if (xcheckQuit()) return kErrCancelled;
    NBValueH value;
    int st = entry.getAttribute(&value, attribute);
    bool naming = false;
    while (st == 0) {
      if (value.flags() & kValueNaming) naming = true;
      st = value.next();
    }
    if (!EndOfValues(st)) return st;
    if (naming) *named = true;
    if (attribute == NickToID(kNickPublicKey)) *key = true;
    bool ok = naming;
    for (const uint32_t a : allowed) ok = ok || a == attribute;
    if (!ok) {
      if ((st = entry.getAttribute(&value, attribute)) != 0) return st;
      if ((st = ErrorPurgeAttr(entry, value, 700, attribute)) != 0) return st;
      continue;
    }
    if (!killer3) continue;
    std::vector<TIMESTAMP> late;
    for (st = entry.getAttribute(&value, attribute); st == 0; st = value.next()) {
      if (value.mts().seconds >= last) late.push_back(value.cts());
    }
    if (!EndOfValues(st)) return st;
    for (const TIMESTAMP& cts : late) {
      st = WriteValue(VALHANDLE{entry.id(), attribute, cts},
                      [](NBEntryH&, NBValueH& v) { return v.mts(TIMESTAMP{0, 0, 1}); });
      if (st != 0) return st;
      Repaired = 1;
    }
  }
  return 0;
}

// Step 8: an external reference without naming values whose class's
// definition carries the bit loses its back-linked flag.
int ExtrefUnlink(NBEntryH& entry) {
  NBEntryH def;
  NBValueH value;
  if (def.use(entry.classID()) != 0 || def.getAttribute(&value) != 0) return 0;
  if (value.size() < kClassFlagsOffset + sizeof(uint32_t)) return 0;
  const auto* data = static_cast<const unsigned char*>(value.data(kClassFlagsOffset + 4));
  if (data == nullptr) return 0;
  uint32_t flags = 0;
  std::memcpy(&flags, data + kClassFlagsOffset, sizeof flags);
  if (!(flags & kClassFlagUnlinks)) return 0;
  const uint32_t entryFlags = entry.flags();
  if (!(entryFlags & kEntryPresent) || !(entryFlags & kEntryBackLinked) ||
      entry.cts().replicaNum == kLocalReplicaNumber) {
    return 0;
  }
  return ExtrefWrite(entry.id(), [](NBEntryH& e) { return e.flags(e.flags() & ~kEntryBackLinked); });
}

}  // namespace

int StampLocalWrite(NBValueH& value) { return value.mts(TIMESTAMP{}); }

// A class definition that a class ID may name: a definition entry of the
// schema partition directly under the class container.
bool IsClassDefinitionEntry(uint32_t id) {
  NBEntryH def;
  return id != kNoID && def.use(id) == 0 && def.partitionID() == kSchemaPartitionID &&
         def.parentID() == NickToID(kClassContainerNick);
}

// The entry's attributes, in store order.
int EntryAttributes(NBEntryH& entry, std::vector<uint32_t>* out) {
  NBValueH value;
  int st = entry.getAttribute(&value);
  while (st == 0) {
    out->push_back(value.attrID());
    st = entry.nextAttribute(&value);
  }
  return EndOfValues(st) ? 0 : st;
}

int CheckBaseClassFlags(unsigned entryID) {
  NBEntryH entry;
  if (int st = entry.use(entryID)) return st;
  const uint32_t classID = entry.classID();
  if (!(entry.flags() & kEntryPresent) || entry.partitionID() == kExtrefPartition ||
      classID == kNoID || classID == NickToID(kUnknownClassNickname) ||
      classID == NickToID(kNickExternalEntry)) {
    return 0;
  }
  std::vector<ClassValue> values;
  if (int st = ClassValues(entry, &values)) return st;
  for (const ClassValue& v : values) {
    if (!(v.flags & kValuePresent) || !v.readable || (v.flags & kValueAuxiliary)) continue;
    if (!IsAuxiliaryClass(v.classID)) continue;
    if (int st = AddAuxiliaryMark(entry, v)) return st;
  }
  return 0;
}

long FParseRDN(unsigned short* rdn) {
  bool escaped = false, typed = false;
  size_t typeUnits = 0, valueUnits = 0;
  for (unsigned i = 0; i < kRDNScan; ++i) {
    const uint16_t c = rdn[i];
    if (c == 0) return typed && valueUnits > 0 && !escaped ? 0 : kErrBadRDN;
    if (escaped) {
      if (c != '+' && c != '.' && c != '=' && c != '\\') return kErrBadRDN;
      escaped = false;
      ++(typed ? valueUnits : typeUnits);
      continue;
    }
    switch (c) {
      case '\\':
        escaped = true;
        break;
      case '=':
        if (typed || typeUnits == 0) return kErrBadRDN;
        typed = true;
        break;
      case '+':
        if (!typed || valueUnits == 0) return kErrBadRDN;
        typed = false;
        typeUnits = valueUnits = 0;
        break;
      case '.':
        return typed && valueUnits > 0 ? static_cast<long>(i) : kErrBadRDN;
      default:
        ++(typed ? valueUnits : typeUnits);
    }
  }
  return kErrBadRDN;
}

int MNLValidateIDFromAuxClass(unsigned entryID, unsigned id, RULE_TYPE rule) {
  NBEntryH entry;
  if (entry.use(entryID) != 0) return 0;
  std::vector<uint32_t> classes;
  NBValueH value;
  for (int st = entry.getAttribute(&value, NickToID(kNickObjectClass)); st == 0;
       st = value.next()) {
    uint32_t cls = 0;
    const uint32_t flags = value.flags();
    if ((flags & kValuePresent) && (flags & kValueAuxiliary) && ValueFirstWord(value, &cls) &&
        IsClassDefinitionEntry(cls)) {
      classes.push_back(cls);
    }
  }
  for (const uint32_t cls : classes) {
    SchemaH def;
    if (def.use(cls) != 0) continue;
    if (rule == RULE_SUPER_CLASSES || rule == RULE_CONTAINMENT) {
      if (id == cls || def.isIDInRule(rule, id, false)) return 1;
    } else if (def.isIDInRule(RULE_NAMING, id, false) || def.isIDInRule(RULE_MANDATORY, id, false) ||
               def.isIDInRule(RULE_OPTIONAL, id, false)) {
      return 1;
    }
  }
  return 0;
}

int CleanUpObjectClassValue(NBEntryH& entry, NBValueH& value) {
  uint32_t classID = 0;
  if (!ValueFirstWord(value, &classID)) return 1;
  NBEntryH cls;
  if (cls.use(classID) != DS_ERR_NO_SUCH_ENTRY) return 1;
  const TIMESTAMP cts = value.cts();
  const int st = ChangeClassValue(entry.id(), cts, [](NBEntryH&, NBValueH& v) { return v.purge(); });
  if (st != 0) return st;
  IncrementTotalErrors(1);
  kelPublish(kMsgClassIDValue, "d", static_cast<int>(classID));
  Repaired = 1;
  return 0;
}

int CheckClass(NBEntryH& entry, unsigned /*walkRootID*/) {
  if (xcheckQuit()) return 1;
  if (entry.partitionID() == kExtrefPartition) return CheckExtrefClass(entry);
  const uint32_t id = entry.id();
  NBPartitionH partition;
  NBEntryH parent;
  if (int st = partition.use(entry.partitionID())) return st;
  if (int st = parent.use(entry.parentID())) return st;
  if (int st = CheckParentContainer(entry, parent)) return st;
  if (int st = entry.use(id)) return st;
  const uint32_t unknown = NickToID(kUnknownClassNickname);
  const uint32_t parentClass = parent.classID();
  uint32_t classID = entry.classID();
  const bool present = (entry.flags() & kEntryPresent) != 0;
  if (classID == kNoID && !present) return 0;
  // The fixed entries keep the reserved classes they were made with.
  if (classID >= kReservedClasses && classID != kNoID) return 0;
  if (present && classID == unknown) {
    // Class Unknown that no check of this server's wrote: it names no class
    // to give back, a local write of one would stay this server's alone,
    // and no server takes the record (the sync holds it back). Reported and
    // left, values and all, for a good copy from another server to mend;
    // the run ends non-zero.
    bool own = false;
    if (int st = ConvertedHere(entry, &own)) return st;
    if (!own) {
      IncrementTotalErrors(1);
      uint16_t dn[kDNUnits] = {0};
      kelPublish(kMsgValueOnEntry, "ddU", static_cast<int>(classID), static_cast<int>(id),
                 EntryIdDN(id, dn));
      kelPublish(kMsgNotRepaired, "");
      if (UnmendedDamage == 0) UnmendedDamage = CIA_ERR_DAMAGED;
      return 0;
    }
  }
  bool replaced = false;
  if (classID == kNoID || !IsClassDefinitionEntry(classID)) {
    IncrementTotalErrors(1);
    kelPublish(kMsgIllegalClass, "");
    if (int st = ReplaceByUnknown(id, false, true)) return st;
    replaced = true;
  } else if (classID != unknown) {
    SchemaH def;
    if (def.use(classID) == 0 && !(def.flags() & kClassEffective)) {
      IncrementTotalErrors(1);
      kelPublish(kMsgNotEffective, "");
      if (int st = ReplaceByUnknown(id, true, true)) return st;
      replaced = true;
    } else if (parentClass < kReservedClasses && parentClass != unknown &&
               CIA->checkContainment(classID, parentClass) != 0) {
      // (A parent of class Unknown, a conversion of this server's own
      // perhaps, says nothing of its children.)
      IncrementTotalErrors(1);
      DefName name, parentName;
      kelPublish(kMsgIllegalContainment, "UU", DefinitionName(classID, name),
                 DefinitionName(parentClass, parentName));
      // Both classes as the tree holds them: the schema, which every server
      // shares, forbids what every holder has, so this server's own data is
      // not at fault, and a local conversion would leave it apart from the
      // others for good. Reported and left as it is.
      bool shared = false;
      if (int st = ClassAsReplicated(entry, &shared)) return st;
      if (shared) {
        if (int st = ClassAsReplicated(parent, &shared)) return st;
      }
      if (!shared) {
        if (int st = ReplaceByUnknown(id, true, false)) return st;
        replaced = true;
      }
    }
  }
  if (int st = entry.use(id)) return st;
  classID = entry.classID();
  ClassDefs defs;
  defs.root = (entry.flags() & kEntryRootsPartition) != 0;
  const uint32_t effectiveID = (entry.flags() & kEntryAliasFlag) ? NickToID(kNickAlias) : classID;
  if (int st = defs.effective.use(effectiveID)) return st;
  if (int st = defs.own.use(classID)) return st;
  if (defs.root) {
    if (int st = defs.partition.use(NickToID(kNickPartition))) return st;
  }
  if (!replaced && present && classID != unknown) {
    int missing = 0;
    const uint32_t type = partition.type();
    if (type != kReplicaSparseWrite && type != kReplicaSparseRead) {
      const int st = CountMissing(entry, defs.effective, true, &missing);
      if (st == -1) return 0;
      if (st != 0) return st;
    }
    if (defs.root) {
      if (int st = CountMissing(entry, defs.partition, false, &missing)) return st;
    }
    if (classID != NickToID(kNickExternalEntry) && id != NickToID(kNickPseudoServer)) {
      if (int st = PurgeDisallowed(entry, defs)) return st;
    }
    if (missing > 0) {
      int st = ReplaceByUnknown(id, true, true);
      if (st == 0) st = entry.use(id);
      classID = entry.classID();
      if (st == 0) st = defs.effective.use(classID);
      if (st != 0) return st;
    }
  }
  if (!present || classID == kNoID) return 0;
  // The values name the entry's own class and its superclasses, an alias's
  // too (the class of nickname 121 only rules its attributes).
  return CheckClassValues(entry, classID, defs.own, defs.root);
}

int CheckExtrefClass(NBEntryH& entry) {
  const uint32_t id = entry.id();
  const uint32_t classID = entry.classID();
  if (classID >= kReservedClasses && classID != kNoID) return 0;
  const bool killer3 = kelCheckThreadFlag(kAdvKiller3) == 1;
  bool repaired = false;
  if (classID != kNoID && !(entry.flags() & kEntryPresent)) {
    kelPublish(kMsgExtrefNotPresent, "");
    if (int st = RemoveExtrefClass(entry)) return st;
    repaired = true;
  } else if (classID != kNoID && !(entry.flags() & kEntryBackLinked)) {
    kelPublish(kMsgExtrefUnlinked, "");
    if (int st = RemoveExtrefClass(entry)) return st;
    repaired = true;
  }
  for (int pass = 0; pass < 2; ++pass) {
    if (int st = entry.use(id)) return st;
    if (int st = ExtrefFlagsAndName(entry, &repaired)) return st;
    if (repaired) {
      PublishObjectDN(id);
      Repaired = 1;
      repaired = false;
    }
    if (int st = entry.use(id)) return st;
    if (killer3) {
      int st = ExtrefWrite(id, [](NBEntryH& e) {
        uint32_t flags = e.flags() & ~(kEntryBackLinked | kEntryKiller3Clear);
        int s = 0;
        if ((flags & kEntryPresent) && e.cts().replicaNum != kLocalReplicaNumber) {
          flags |= kEntryKiller3Mark;
          s = e.classID(kNoID);
        }
        return s != 0 ? s : e.flags(flags);
      });
      if (st != 0) return st;
      Repaired = 1;
      if ((st = entry.use(id)) != 0) return st;
    }
    uint32_t last = 0;
    if (int st = ExtrefStamps(entry, &last)) return st;
    bool named = false, key = false;
    if (int st = ExtrefAttributes(entry, killer3, last, &named, &key)) return st;
    if (int st = entry.use(id)) return st;
    if (RegisteredCIAVersion > kNewInterfaceVersion && !named && !killer3 &&
        entry.classID() != kNoID) {
      if (int st = ExtrefUnlink(entry)) return st;
    }
    if (pass == 1 || entry.classID() != NickToID(kServerClassNickname) || key) return 0;
    kelPublish(kMsgExtrefError, "");
    IncrementTotalErrors(1);
    DefName server, publicKey;
    kelPublish(kMsgExtrefMissing, "UU", DefinitionName(NickToID(kServerClassNickname), server),
               DefinitionName(NickToID(kNickPublicKey), publicKey));
    if (int st = RemoveExtrefClass(entry)) return st;
  }
  return 0;
}

}  // namespace mendkit
