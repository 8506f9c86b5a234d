// The local schema check's step and its attribute definition check.
#include "attrcheck.h"

#include <cstring>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "classcheck.h"
#include "localrepair.h"
#include "nicknames.h"
#include "schemachanges.h"
#include "schemacheck.h"
#include "support.h"
#include "tool.h"
#include "tree/codes.h"
#include "tree/oid.h"
#include "tree/protocol.h"
#include "tree/unitext.h"

namespace mendkit {

namespace {

constexpr int kMsgNewValue = 18;
constexpr int kMsgNotNarrowed = 11;  // internal error
constexpr int kMsgSchemaCheck = 340;
constexpr int kMsgRebuilding = 341;
constexpr int kMsgCorruptTree = 342;
constexpr int kMsgLoadingValue = 346;
constexpr int kMsgMissing = 348;
constexpr int kMsgAdding = 349;
constexpr int kMsgSyntaxChanged = 357;
constexpr int kMsgUpperChanged = 358;
constexpr int kMsgLowerChanged = 359;
constexpr int kMsgFlagsChanged = 360;
constexpr int kMsgNotAdded = 388;
constexpr int kMsgOIDZero = 1316;
constexpr int kMsgOIDUpdated = 1317;
constexpr int kMsgPurgedNonPresent = 1516;

constexpr int kBuiltInSet = 0;
// Counted in present definitions handled by CheckPresent; between two of these points the walk may
// hold the shared lock without a break.
constexpr unsigned kRelockEvery = 128;
// The upper bound stored for an attribute without kDefFlagSized; its lower bound is then 0. The
// loader and the rebuild both use this pair.
constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// Leaves whatever lock is held and takes the shared one.
void BackToShared() {
  if (GetLock() != 0) ClrLock();
  SetLock();
}
// Leaves whatever lock is held and takes the exclusive one.
int ToExclusive() {
  // GetLock gives 2 for the exclusive lock and 1 for the shared one, so a caller that already has
  // the exclusive lock keeps it without a gap.
  if (GetLock() == 2) return 0;
  // The shared lock is given up before the exclusive one is requested, so for a moment no lock is
  // held. Callers therefore carry the entry ID across this call and position a new handle on it
  // inside their transaction.
  if (GetLock() != 0) ClrLock();
  return SetLockExclusive();
}

// One change to a definition's stored value, in a schema transaction under
// the exclusive lock the caller holds.
template <typename Change>
int ChangeDefinitionValue(uint32_t id, Change&& change) {
  return InSchemaTransaction([&] {
    NBEntryH e;
    NBValueH v;
    // Each step runs only while the status is 0, and the first failure is what the transaction
    // body returns.
    int s = e.use(id);
    if (s == 0) s = e.getAttribute(&v, kDefinitionValueAttribute);
    if (s == 0) s = change(v);
    return s;
  });
}

// -606 when a present child of the attribute container bears the name,
// else 0.
int CheckOpSchemaByName(uint32_t container, const uint16_t* name) {
  NBEntryH child;
  uint16_t rdn[kRDNUnits] = {};
  for (int st = child.presentChild(container); st == 0; st = child.presentSibling()) {
    // A child whose name cannot be read is passed over and the walk goes on.
    if (child.rdn(rdn, kRDNUnits) == 0 && CSameRDN(rdn, name)) return TREE_ERR_ENTRY_EXISTS;
  }
  return 0;
}

// The entry ID a nickname names when it is a present definition.
bool UsableDefinition(uint32_t id) {
  if (id == kNoID) return false;
  NBEntryH entry;
  // Only the present flag is tested; the entry's class and partition are not looked at.
  return entry.use(id) == 0 && (entry.flags() & kEntryPresent) != 0;
}

// The first present definition of each built-in nickname seen in pass B.
class NicknameMarks {
 public:
  // Must succeed before mark is called: mark and seen index the vector for any nickname below
  // kNicknames, and it is empty until this fills it with kNoID, the sign for "not seen". An
  // allocation failure becomes false, so no exception leaves the check.
  bool reserve() {
    try {
      kept_.assign(kNicknames, kNoID);
    } catch (...) {
      return false;
    }
    return true;
  }
  bool seen(uint32_t nickname) const { return nickname < kNicknames && kept_[nickname] != kNoID; }
  uint32_t kept(uint32_t nickname) const { return nickname < kNicknames ? kept_[nickname] : kNoID; }
  void mark(uint32_t nickname, uint32_t id) {
    // Nicknames outside the table are ignored here, and seen and kept then answer false and kNoID
    // for them.
    if (nickname < kNicknames) kept_[nickname] = id;
  }

 private:
  std::vector<uint32_t> kept_;
};

// Pass A: non-present definitions with a value that is missing or too
// short are purged.
int PurgeNonPresent(uint32_t container) {
  NBEntryH entry;
  int st = entry.child(container);
  while (st == 0) {
    if (xcheckQuit()) return kErrCancelled;
    // The sibling is found before the entry is touched, because a purged entry can no longer lead
    // to it. Its status waits in nextSt and becomes the loop's condition at the end of the round.
    NBEntryH next;
    next = entry;
    int nextSt = next.sibling();
    if ((entry.flags() & kEntryPresent) == 0) {
      NBValueH value;
      int found = entry.getAttribute(&value, kDefinitionValueAttribute);
      // A value of kAttrValueBytes or more is left alone, even though its definition is not
      // present.
      if (NoValue(found) || (found == 0 && value.size() < kAttrValueBytes)) {
        // Name and ID are taken while the entry still exists; the ID finds it again after the
        // change of lock, and the name is needed for the message after the purge.
        uint16_t name[kRDNUnits] = {};
        entry.rdn(name, kRDNUnits);
        uint32_t id = entry.id();
        if ((st = ToExclusive()) != 0) return st;
        if (found == 0) {
          // The short value goes in a transaction of its own before the entry does. If the entry's
          // purge then fails, the value is already gone.
          st = ChangeDefinitionValue(id, [](NBValueH& v) { return v.purge(); });
          if (st != 0) return st;
        }
        st = InSchemaTransaction([&] {
          NBEntryH e;
          int s = e.use(id);
          if (s == 0) s = e.purge();
          return s;
        });
        if (st != 0) {
          kelPublish(kMsgFailed, "d", st);
          NoteRunError(st);
          return st;
        }
        kelPublish(kMsgPurgedNonPresent, "U", name);
        BackToShared();
      }
    }
    entry = next;
    st = nextSt;
  }
  return st;
}

// Pass B, one present definition.
int CheckPresentDefinition(NBEntryH& entry, NicknameMarks& marks) {
  const uint32_t id = entry.id();
  uint16_t rdn[kRDNUnits] = {};
  entry.rdn(rdn, kRDNUnits);
  char name[kKeywordUnits + 1] = {};
  if (entry.partitionID() != kSchemaPartitionID) {
    if (int st = FixEntryPartitionID(id, kSchemaPartitionID)) return st;
  }
  if (entry.classID() != kAttributeDefinitionClass) {
    if (int st = FixEntryClassID(id, kAttributeDefinitionClass)) return st;
  }
  // A definition keeps its nickname in the subordinate count field, where
  // LoadAttributeDefinitionObject writes it. From here on, def stays null for a user definition
  // and points at the built-in record otherwise.
  const uint32_t nickname = entry.subordinateCount();
  const ATTRDEF* def = nullptr;
  if (nickname != kUserDefinition) {
    // Nicknames beyond the table are no built-in's; the agent's records
    // past 247 are its rows without one.
    if (nickname >= kNicknames) return DS_ERR_NO_SUCH_ENTRY;
    if (int st = GetStaticAttrDef(kBuiltInSet, static_cast<int>(nickname), &def)) return st;
    // The first copy met in the walk stays. If entries A and B both carry nickname 12 and the
    // table names B, the table is turned to A before B is handed to the duplicate fix. The return
    // skips the remaining checks for B.
    if (marks.seen(nickname)) {
      // The table's build lets a later copy win; the copy that stays is the
      // one the table names from now on.
      if (KnownNickID(nickname) == id) SetRealID(nickname, marks.kept(nickname));
      return FixDuplicateSchemaDef(id);
    }
    marks.mark(nickname, id);
  }
  if (UnicodeToKeyword(rdn, kKeywordUnits, name) != 0) {
    InternalError(kMsgNotNarrowed);
    return kDSErrFatal;
  }
  NBValueH value;
  int found = entry.getAttribute(&value, kDefinitionValueAttribute);
  // Only a value that exists but is shorter than the fixed part counts as damaged; a missing value
  // is handled separately below.
  const bool damaged = found == 0 && value.size() < kAttrValueBytes;
  if (damaged && def == nullptr) {
    // A user definition has no record to rebuild it from: reported and
    // counted, left for its owner.
    IncrementTotalErrors(1);
    kelPublish(kMsgFailed, "d", static_cast<int>(ACCESS_ERR_VALUE_NO_DATA));
    NoteRunError(ACCESS_ERR_VALUE_NO_DATA);
    return 0;
  }
  if (damaged) {
    // A damaged built-in value goes; the loader writes it again from the
    // record below.
    int st = ToExclusive();
    if (st == 0) {
      st = ChangeDefinitionValue(id, [](NBValueH& v) { return v.purge(); });
    }
    BackToShared();
    if (st != 0) {
      kelPublish(kMsgFailed, "d", st);
      NoteRunError(st);
      return st;
    }
    // Treats the purged value as one that was never there, so the NoValue test below sends this
    // entry to the loader.
    found = CIA_ERR_NO_SUCH_VALUE;
  }
  if (def != nullptr) {
    if (!CSameRDN(rdn, def->name)) {
      if (int st = FixEntryRDN(id, def->name)) return st;
    }
    if (NoValue(found)) {
      IncrementTotalErrors(1);
      kelPublish(kMsgLoadingValue, "");
      // The loader writes through its second argument, so it gets a copy and id stays fixed for
      // the steps that follow.
      uint32_t at = id;
      if (int st = LoadAttributeDefinitionValue(def, &at)) {
        kelPublish(kMsgFailed, "d", st);
        NoteRunError(st);
        return st;
      }
    }
    // Comes after the loading step because the rebuild needs a stored value of at least
    // kAttrValueBytes and returns an error without one.
    if (RebuildOpSchema) {
      if (int st = RebuildAttributeOpSchema(def, id)) {
        FailStep(st);
        return st;
      }
    } else if (int st = FixEntryValueFlags(id, 0)) {
      return st;
    }
  } else {
    // With no built-in record to load from, a user definition's missing value goes to its own
    // repair, and the OID check below is skipped.
    if (NoValue(found)) return FixMissingExtAttributeValue(id);
    AttrDefValue stored{};
    if (ReadAttrDefValue(id, &stored) == 0 && (stored.flags & kDefFlagDirtyCache)) {
      if (int st = FixEntryValueFlags(id, 0)) return st;
    }
  }
  std::vector<uint8_t> copy;
  // The value is read again here because the steps above may have replaced it. The size test keeps
  // the OID check inside the buffer, and only a result of 1 leads to the whole copy being written
  // back.
  if (ReadDefinitionValue(id, &copy) == 0 && copy.size() >= kOIDFieldBytes &&
      CheckSchemaOID(nickname, copy.data(), kOIDFieldBytes, name, 0) == 1) {
    return FixAttributeValue(id, copy.data(), copy.size(), &Repaired);
  }
  return 0;
}

// Pass B over the present children.
int CheckPresent(uint32_t container, NicknameMarks& marks) {
  NBEntryH entry;
  unsigned done = 0;
  int st = entry.presentChild(container);
  while (st == 0) {
    if (xcheckQuit()) return kErrCancelled;
    NBEntryH next;
    next = entry;
    int nextSt = next.presentSibling();
    if ((st = CheckPresentDefinition(entry, marks)) != 0) return st;
    // After the 128th, 256th and so on, the shared lock is released and taken again, which lets a
    // waiting writer in during a long walk.
    if (++done % kRelockEvery == 0) BackToShared();
    entry = next;
    st = nextSt;
  }
  return st;
}

// Pass C: built-ins the database lacks are created.
int AddMissing(uint32_t container, const NicknameMarks& marks) {
  const ATTRDEF* def = nullptr;
  // Starts the enumeration before the first record. Each round stores the record's nickname before
  // any test can skip it, so the loop moves on.
  int previous = -1;
  int st = 0;
  while ((st = GetNextStaticAttrDef(kBuiltInSet, previous, &def)) == 0 && def != nullptr) {
    if (xcheckQuit()) return kErrCancelled;
    previous = static_cast<int>(def->nickname);
    // Three ways to count as existing: pass B met the nickname, the table names a present entry
    // for it, or a present child bears the name. The last one prevents a second entry of the same
    // name when the nickname is not known.
    if (marks.seen(def->nickname) || UsableDefinition(KnownNickID(def->nickname)) ||
        CheckOpSchemaByName(container, def->name) == TREE_ERR_ENTRY_EXISTS)
      continue;
    kelPublish(kMsgMissing, "U", def->name);
    IncrementTotalErrors(1);
    kelPublish(kMsgAdding, "");
    // Goes in as the container and comes back as the new entry's ID, which the value loader then
    // receives.
    uint32_t entry = container;
    if ((st = LoadAttributeDefinitionObject(def, &entry)) != 0) {
      kelPublish(kMsgNotAdded, "Ud", def->name, st);
      return st;
    }
    if ((st = LoadAttributeDefinitionValue(def, &entry)) != 0) return st;
  }
  return st;
}

}  // namespace

uint32_t ExpectedAttributeFlags(const ATTRDEF* def) {
  // Without CIA the two syntax tests are left out and the result holds just the record's flags and
  // the base flag. RebuildAttributeOpSchema only adds bits, so the shorter result cannot clear a
  // stored one.
  uint32_t flags = def->flags | kDefFlagBase;
  if (CIA != nullptr && CIA->syntaxTest(def->syntax) == 1) flags |= kDefFlagWholeValue;
  if (CIA != nullptr && CIA->syntaxCanName(def->syntax) == 1) flags |= kDefFlagNaming;
  return flags;
}

int RebuildAttributeOpSchema(const ATTRDEF* def, uint32_t entry) {
  AttrDefValue stored{};
  std::vector<uint8_t> copy;
  if (int st = ReadDefinitionValue(entry, &copy)) return st;
  if (copy.size() < kAttrValueBytes) return ACCESS_ERR_VALUE_NO_DATA;
  std::memcpy(&stored, copy.data(), kAttrValueBytes);
  // Corrections collect in this copy while stored keeps the old values for the messages. All
  // changed fields are then written at once, though each one is reported and counted as an error
  // by itself.
  AttrDefValue wanted = stored;
  bool changed = false;
  auto report = [&](int message, uint32_t from, uint32_t to) {
    kelPublish(message, "d", from);
    kelPublish(kMsgNewValue, "d", to);
    IncrementTotalErrors(1);
    changed = true;
  };
  if (stored.syntax != def->syntax) {
    report(kMsgSyntaxChanged, stored.syntax, def->syntax);
    wanted.syntax = def->syntax;
  }
  // The bounds of a sized attribute are not compared with the record at all.
  if ((def->flags & kDefFlagSized) == 0) {
    if (stored.upper != kUnbounded) {
      report(kMsgUpperChanged, stored.upper, kUnbounded);
      wanted.upper = kUnbounded;
    }
    if (stored.lower != 0) {
      report(kMsgLowerChanged, stored.lower, 0);
      wanted.lower = 0;
    }
  }
  const uint32_t expected = ExpectedAttributeFlags(def);
  if (stored.flags != expected && (AdvancedOptions() & kAdvModFlags) != 0) {
    // Expected bits are added and extra ones kept: stored 0x05 with expected 0x06 gives 0x07,
    // while stored 0x05 with expected 0x04 stays 0x05 and reports nothing.
    uint32_t flags = stored.flags | expected;
    if (flags != stored.flags) {
      report(kMsgFlagsChanged, stored.flags, flags);
      wanted.flags = flags;
    }
  }
  if (changed) {
    // Only the fixed part is overwritten; bytes after kAttrValueBytes go back as they were read,
    // and the value keeps its length.
    std::memcpy(copy.data(), &wanted, kAttrValueBytes);
    int st = ToExclusive();
    if (st == 0) {
      st = ChangeDefinitionValue(
          entry, [&](NBValueH& v) { return v.setData(copy.size(), copy.data()); });
    }
    BackToShared();
    if (st != 0) return st;
  }
  Repaired = 1;
  return 0;
}

int LoadAttributeDefinitionObject(const ATTRDEF* def, uint32_t* entry) {
  const uint32_t back = *entry;
  uint32_t created = kNoID;
  int st = ToExclusive();
  if (st == 0) {
    st = InSchemaTransaction([&] {
      TIMESTAMP ts{};
      int s = mnlGetSchemaSyncTimeStamps(1, &ts);
      NBEntryH container;
      NBEntryH child;
      if (s == 0) s = container.use(KnownNickID(kAttributeContainerNick));
      if (s == 0) {
        s = container.insertChild(def->name, DotDelims, kAttributeDefinitionClass, kEntryPresent,
                                  &ts, child);
      }
      // Pass B reads the nickname back from this field, so without it the new entry would not be
      // recognised as this built-in.
      if (s == 0) s = child.subordinateCount(def->nickname);
      if (s == 0) {
        unsigned int unused = 0;
        s = TheDIB.createAttribDef(child.id(), &unused);
      }
      if (s == 0) created = child.id();
      return s;
    });
  }
  if (st == 0) {
    // The table learns the new ID only after the transaction has succeeded, so it never names an
    // entry whose creation failed.
    SetRealID(def->nickname, created);
    Repaired = 1;
    *entry = created;
  }
  BackToShared();
  if (st != 0) *entry = back;
  return st;
}

int LoadAttributeDefinitionValue(const ATTRDEF* def, uint32_t* entry) {
  const uint32_t flags = ExpectedAttributeFlags(def);
  const bool sized = (flags & kDefFlagSized) != 0;
  const uint32_t lower = sized ? def->lower : 0;
  const uint32_t upper = sized ? def->upper : kUnbounded;
  uint8_t oid[DS_OID_SIZE] = {};
  if (def->oid != nullptr && DSEncodeASN1oid(def->oid, oid) == 0) {
    kelPublish(kMsgOIDUpdated, "U", def->name);
  } else {
    // A failed encoding may have left bytes in the buffer. They are cleared, and the definition is
    // still created, with an all-zero OID.
    std::memset(oid, 0, sizeof oid);
    kelPublish(kMsgOIDZero, "U", def->name);
  }
  int st = ToExclusive();
  unsigned int id = kNoID;
  if (st == 0) {
    // Used as it stands unless IsRootReplica answers 1; then a schema sync stamp replaces it, and
    // failing to get one stops the load before the transaction.
    TIMESTAMP ts{0, 1, 0};
    if (IsRootReplica() == 1) st = mnlGetSchemaSyncTimeStamps(1, &ts);
    if (st == 0) {
      st = InSchemaTransaction([&] {
        return CreateAttributeDefinition(def->name, 5, flags, def->syntax, lower, upper, oid,
                                         static_cast<int>(def->nickname), &ts, &id);
      });
    }
  }
  BackToShared();
  Repaired = 1;
  if (st != 0) return st;
  NBEntryH positioned;
  // The caller's position changes only if the created ID can be opened.
  st = positioned.use(id);
  if (st == 0) *entry = id;
  return st;
}

void CheckAttrDef() {
  NicknameMarks marks;
  // Both conditions are tested before any lock is taken, so this return has nothing to release.
  if (GetStaticAttrDefCount(kBuiltInSet) < 0 || !marks.reserve()) return;
  if (SetLock() != 0) return;
  const uint32_t container = KnownNickID(kAttributeContainerNick);
  // A failure of pass A ends only that pass.
  int st = PurgeNonPresent(container);
  if (st == DS_ERR_NO_SUCH_ENTRY || st != kErrCancelled) st = 0;
  // A failed purge has rolled its write back; pass B reads under the
  // shared lock again.
  if (GetLock() != 1) BackToShared();
  if (st == 0 && !xcheckQuit()) {
    st = CheckPresent(container, marks);
    // DS_ERR_NO_SUCH_ENTRY counts as the ordinary end of the pass, so pass C still runs; any other
    // error skips it.
    if (st == DS_ERR_NO_SUCH_ENTRY) st = 0;
  }
  if (st == 0 && !xcheckQuit()) {
    st = AddMissing(container, marks);
    if (st == DS_ERR_NO_SUCH_ENTRY) st = 0;
  }
  if (xcheckQuit() && st == 0) st = kErrCancelled;
  // An exclusive lock still held along with an error means a write step stopped midway; its
  // transaction is ended before the lock is released.
  if (st != 0 && GetLock() == 2) AbortTransaction();
  if (GetLock() != 0) ClrLock();
}

}  // namespace mendkit

namespace mendkit {

int CheckSchema() {
  if (xcheckQuit()) return xcheckQuit();
  // The nickname table has to exist before the container lookups below and is built once, then
  // marked as built.
  if (!RealIDTableBuilt()) {
    if (Hooks().createRealIDTable() != 0) return xcheckQuit();
    MarkRealIDTableBuilt();
  }
  if (RebuildOpSchema) kelPublish(kMsgRebuilding, "");
  if (KnownNickID(kClassContainerNick) == kNoID || KnownNickID(kAttributeContainerNick) == kNoID) {
    kelPublish(kMsgCorruptTree, "");
    FailStep(DS_ERR_NO_SUCH_ENTRY);
    return xcheckQuit();
  }
  kelPublish(kMsgSchemaCheck, "");
  CheckAttrDef();
  // CheckAttrDef returns nothing, so the abort flag is how a stop in one step keeps the next from
  // starting.
  if (!xcheckQuit() && GetNickIDObit() != 0) InternalError(kNoSchemaID);
  if (!xcheckQuit()) GetClassNicknames();
  if (!xcheckQuit()) CheckClassDef();
  if (PrintManagerFlag != 0) return PrintManagerFlag;
  OtherSchemaChanges();
  return 0;
}

int CheckSchemaHook() {
  // The return value is dropped because it can be the print-manager flag, which is no error. The
  // abort flag decides instead: 0 when it is clear, otherwise the recorded step failure, or
  // kErrCancelled if none was recorded.
  CheckSchema();
  if (!xcheckQuit()) return 0;
  return StepFailure() != 0 ? StepFailure() : kErrCancelled;
}

}  // namespace mendkit
