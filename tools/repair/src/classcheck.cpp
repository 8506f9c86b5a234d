// The class definitions of the local schema check: names of the built-in
// classes and the missing ones created, then each class definition checked
// against its entry, its value and its built-in record.
#include "classcheck.h"

#include <cstring>
#include <new>
#include <vector>

#include "access.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "schemachanges.h"
#include "schemacheck.h"
#include "support.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tree/unitext.h"
#include "tree/oid.h"

namespace mendkit {

namespace {

// Number of entries handled between two releases of the lock, so that a long walk lets other users
// of the tree in: the nickname walk gives way after entries 128, 256 and so on.
constexpr unsigned kYieldEvery = 128;
// Nickname of the one class whose stored superclass list RebuildClassOpSchema keeps as it stands
// when the record's first superclass is Top.
constexpr unsigned kSuperclassException = 135;
// Bit of the class flags inside a definition value. On a user class it makes CheckOneClass call
// FixEntryValueFlags, which a built-in class gets without this test.
constexpr uint32_t kDirtyCacheFlag = 0x10000;
constexpr int kSlotTaken = 5;
constexpr int kInvalidClassIndex = 385;

// The exclusive lock in place of the shared one.
int Exclusive() {
  // The lock is released before the exclusive one is taken, so the tree can change in between.
  // RebuildClassOpSchema and RewriteValue therefore position their handles again after this call.
  ClrLock();
  return SetLockExclusive();
}

// Back to the shared lock, the exclusive lock's transaction committed.
int Shared() {
  // The status handed back is that of ClrLock, so a failed commit reaches the caller. Callers
  // return it only when their own work succeeded, which keeps the first error.
  const int st = ClrLock();
  SetLock();
  return st;
}

// The stamp of a definition this check creates: a new one where the tree's
// root is held, else the fixed stamp of a local repair.
int CreationStamp(TIMESTAMP* ts) {
  // Only an answer of exactly 1 asks for a new stamp; any other result takes the fixed one.
  if (IsRootReplica() == 1) return mnlGetSchemaSyncTimeStamps(1, ts);
  *ts = TIMESTAMP{0, 1, 0};
  return 0;
}

// A built-in nickname, or a reserved ID that stands for itself.
uint32_t MapBuiltIn(uint32_t value) { return SMIsHardEID(value) ? value : NickToID(value); }

// A null result means "not a built-in class". A non-null one also proves the nickname is below
// kNicknames, which GetClassNicknames relies on when it indexes its marks.
const CLASSDEF* BuiltInOf(uint32_t nickname) {
  if (nickname >= kNicknames) return nullptr;
  const CLASSDEF* def = nullptr;
  if (GetStaticClassDef(0, static_cast<int>(nickname), &def) != 0 || def == nullptr) return nullptr;
  return def->nickname == nickname ? def : nullptr;
}

// The list ends at kNoID, which is not counted; a null list counts as empty.
size_t ListLength(const uint32_t* list) {
  size_t n = 0;
  while (list != nullptr && list[n] != kNoID) ++n;
  return n;
}

// Templates end at the first one whose trustee is kNoID; a null array counts as empty.
size_t TemplateCount(const DSACL* templates) {
  size_t n = 0;
  while (templates != nullptr && templates[n].trustee != kNoID) ++n;
  return n;
}

const uint32_t* BuiltInRule(const CLASSDEF* def, unsigned rule) {
  return def->rules != nullptr ? def->rules[rule] : nullptr;
}

// A built-in rule, every nickname mapped, as this tool's own class changes
// leave it: what the check builds and compares with is the level the same
// check brings the schema to.
std::vector<uint32_t> OperationalRule(const CLASSDEF* def, unsigned rule) {
  // The record's IDs are mapped first and the tool's own changes applied last, so those changes
  // work on real IDs and not on nicknames. A record without rules starts from an empty list.
  const uint32_t* list = BuiltInRule(def, rule);
  std::vector<uint32_t> ids;
  for (size_t i = 0, n = ListLength(list); i < n; ++i) ids.push_back(MapBuiltIn(list[i]));
  ApplyOwnClassChanges(def->name, rule, ids);
  return ids;
}

// A name narrowed for a message ("" when it does not narrow).
struct Narrow {
  // The text lives inside the object, so a temporary Narrow(...).text is valid only until the end
  // of the statement that uses it, long enough for one kelPublish call.
  explicit Narrow(const uint16_t* name) {
    if (name == nullptr || UnicodeToKeyword(name, kKeywordUnits, text) != 0) text[0] = 0;
  }
  char text[kKeywordUnits + 1];
};

// The built-in value of a class: identifier, flags with 3 added, templates
// with every nickname mapped and the operational rules. 7 when it would be
// too large.
int BuildBuiltInValue(const CLASSDEF* def, std::vector<uint32_t>& out) {
  // Lays the value out as a header, three words for each template, then the rule lists end to end
  // in rule order, with their lengths in the header. Two templates and lists of 1, 2, 0, 4 and 0
  // IDs add 6 + 7 = 13 words to the header.
  const size_t templates = TemplateCount(def->templates);
  std::vector<uint32_t> rules[CIA_RULE_COUNT];
  // Summed in 64 bits, so the size test below cannot be fooled by a wrapped product.
  uint64_t words = CDV_TEMPLATES + 3ull * templates;
  for (unsigned r = 0; r < CIA_RULE_COUNT; ++r) {
    rules[r] = OperationalRule(def, r);
    words += rules[r].size();
  }
  // The limit of 3072 bytes is 768 words: 768 words pass, 769 give 3076 bytes and return 7 before
  // `out` is touched.
  if (words * 4 > kClassValueLimit) return 7;
  out.assign(words, 0);
  uint8_t oid[DS_OID_SIZE] = {0};
  // A record without an identifier, or one that does not encode, gets zero bytes; the memset
  // clears whatever a failed encoding left behind.
  if (def->oid == nullptr || DSEncodeASN1oid(def->oid, oid) != 0) std::memset(oid, 0, sizeof oid);
  std::memcpy(out.data(), oid, sizeof oid);
  out[CDV_FLAGS] = def->flags | 3;
  out[CDV_TEMPLATE_COUNT] = static_cast<uint32_t>(templates);
  size_t at = CDV_TEMPLATES;
  for (size_t t = 0; t < templates; ++t) {
    out[at++] = MapBuiltIn(def->templates[t].trustee);
    out[at++] = MapBuiltIn(def->templates[t].attrID);
    out[at++] = def->templates[t].privileges;
  }
  for (unsigned r = 0; r < CIA_RULE_COUNT; ++r) {
    out[CDV_RULE_COUNTS + r] = static_cast<uint32_t>(rules[r].size());
    for (uint32_t id : rules[r]) out[at++] = id;
  }
  return 0;
}

// 0 when `id` is a schema definition a rule list may name: one of the two
// reserved classes, an attribute definition under its container or a class
// definition under its.
int ValidateSchemaDefID(uint32_t id) {
  // The reserved classes are accepted before any lookup. For other IDs the superclass rule serves
  // as the test for a class definition and the mandatory rule as the test for an attribute
  // definition.
  if (id == kReservedClassA || id == kReservedClassB) return 0;
  if (ShouldRuleIDBeInRuleList(id, RULE_SUPER_CLASSES) == 0) return 0;
  return ShouldRuleIDBeInRuleList(id, RULE_MANDATORY) == 0 ? 0 : -1;
}

// An entry that a nickname's slot may name: a present class definition
// under the class container.
bool UsableClassEntry(uint32_t id) {
  if (id == kNoID) return false;
  NBEntryH entry;
  if (entry.use(id) != 0) return false;
  return (entry.flags() & kEntryPresent) && entry.classID() == kClassDefinitionClass &&
         entry.parentID() == KnownNickID(kClassContainerNick);
}

// Publishes a change as two messages, the old value under `message` and the new one under 18. When
// `text` is given it goes before the number, so `types` must read "sd" and not "ds".
void PublishWithNew(unsigned message, const char* types, int oldValue, int newValue,
                    const char* text = nullptr) {
  if (text != nullptr)
    kelPublish(message, types, text, oldValue);
  else
    kelPublish(message, types, oldValue);
  kelPublish(18, "d", newValue);
}

// Purges the later copy of a class definition; the nickname's slot keeps
// the copy that stays.
int PurgeDuplicateClass(NBEntryH& entry, uint32_t kept) {
  // Both numbers are read before the purge, since they are needed afterwards, when the entry is
  // gone.
  const uint32_t id = entry.id();
  const uint32_t nickname = entry.subordinateCount();
  IncrementTotalErrors(1);
  kelPublish(363, "");
  int st = InSchemaTransaction([&] {
    NBValueH value;
    // Purging the value just found is what moves this loop on; it ends when no further value is
    // returned, and the entry goes last, in the same transaction.
    while (entry.getAttribute(&value) == 0)
      if (int s = value.purge()) return s;
    return entry.purge();
  });
  // The slot is redirected only after the purge succeeded, and only if it named the purged copy.
  if (st == 0 && KnownNickID(nickname) == id) SetRealID(nickname, kept);
  if (st != 0) {
    kelPublish(kMsgFailed, "d", st);
    NoteRunError(st);
  }
  return st;
}

}  // namespace

void GetClassNicknames() {
  if (GetStaticClassDefCount(0) < 0) return;
  // The first present child seen for each nickname.
  std::vector<uint32_t> first(kNicknames, kNoID);
  // Exclusive from the start, because the walk itself renames, purges and creates entries.
  if (SetLockExclusive() != 0) return;
  const uint32_t container = KnownNickID(kClassContainerNick);
  NBEntryH entry;
  int st = entry.use(container);
  if (st == 0) st = entry.child();
  unsigned walked = 0;
  while (st == 0 && !xcheckQuit()) {
    const uint32_t id = entry.id();
    const uint32_t nickname = entry.subordinateCount();
    // Entries that are not present get no record here, so they neither mark a nickname nor count
    // as a duplicate of one.
    const CLASSDEF* def = (entry.flags() & kEntryPresent) ? BuiltInOf(nickname) : nullptr;
    if (def != nullptr) {
      if (first[nickname] != kNoID && first[nickname] != id) {
        // A second copy: purged, and the walk starts again with no marks.
        if ((st = PurgeDuplicateClass(entry, first[nickname])) != 0) break;
        // The purged entry was the walk's position, so the walk returns to the container's first
        // child. Old marks would be harmless but are rebuilt from what is now there.
        first.assign(kNicknames, kNoID);
        walked = 0;
        if ((st = entry.use(container)) == 0) st = entry.child();
        continue;
      }
      first[nickname] = id;
      uint16_t rdn[kRDNUnits] = {0};
      char narrow[kKeywordUnits + 1];
      if (entry.rdn(rdn, kRDNUnits) != 0 || UnicodeToKeyword(rdn, kKeywordUnits, narrow) != 0) {
        InternalError(12);
        st = kDSErrFatal;
        break;
      }
      if (!CSameRDN(rdn, def->name)) {
        IncrementTotalErrors(1);
        kelPublish(353, "Us", rdn, Narrow(def->name).text);
        if ((st = InSchemaTransaction([&] { return entry.setRDN(def->name, DotDelims); })) != 0) break;
        Repaired = 1;
      }
    }
    // The lock is given up only after this entry's work is finished; the saved `id` then finds the
    // place again before the step to the sibling.
    if (++walked % kYieldEvery == 0) {
      ClrLock();
      if ((st = SetLockExclusive()) != 0) break;
    }
    if ((st = entry.use(id)) == 0) st = entry.sibling();
  }

  // Running out of siblings is the normal end of the walk. After a quit or another error the marks
  // are incomplete, and creating classes from them could duplicate ones not yet reached.
  if (st == DS_ERR_NO_SUCH_ENTRY) {
    const CLASSDEF* def = nullptr;
    int previous = -1;
    while (!xcheckQuit() && GetNextStaticClassDef(0, previous, &def) == 0 && def != nullptr) {
      previous = static_cast<int>(def->nickname);
      // The range test comes first because `first` has only kNicknames elements.
      if (def->nickname >= kNicknames || first[def->nickname] != kNoID) continue;
      if (UsableClassEntry(KnownNickID(def->nickname))) continue;
      IncrementTotalErrors(1);
      kelPublish(365, "");
      const int rc = LoadClassDefObjects(def);
      if (rc == 0) continue;
      if (rc == kInvalidClassIndex) {
        IncrementTotalErrors(1);
        kelPublish(385, "d", static_cast<int>(def->nickname));
      } else if (rc == kSlotTaken) {
        // The error is reported with the lock released, and the exclusive lock is taken again for
        // the nickname loop that follows.
        ClrLock();
        InternalError(kSlotTaken);
        SetLockExclusive();
      } else {
        IncrementTotalErrors(1);
        kelPublish(386, "sd", Narrow(def->name).text, rc);
      }
      break;
    }
  }
  // Every nickname resolves now, or the run learns which does not.
  for (unsigned n = 0; n < kNicknames && !xcheckQuit(); ++n) NickToID(n);
  ClrLock();
}

// Takes no lock of its own: the caller must hold the exclusive one. The entry is created without a
// definition value, which LoadClassDefAttributes writes later, when CheckOneClass finds none.
int LoadClassDefObjects(const CLASSDEF* def) {
  NBEntryH container;
  if (int st = container.use(KnownNickID(kClassContainerNick))) return st;
  NBEntryH child;
  int st = InSchemaTransaction([&] {
    TIMESTAMP ts{0, 0, 0};
    if (int s = CreationStamp(&ts)) return s;
    if (int s = container.insertChildExt(def->name, DotDelims, kClassDefinitionClass, kEntryPresent, &ts,
                                         child, 3, 0))
      return s;
    // A class definition keeps its nickname in the subordinate count; both walks read it from
    // there, so without this step the new entry would not be recognised as this class.
    if (int s = child.subordinateCount(def->nickname)) return s;
    return TheDIB.createClassDef(child.id(), nullptr, nullptr);
  });
  if (st != 0) return st;
  // A slot naming an entry that is gone counts as empty: the walk has just
  // found it unusable.
  const uint32_t known = KnownNickID(def->nickname);
  if (known != kNoID && known != child.id() && UsableClassEntry(known)) return kSlotTaken;
  // The slot is set only after the transaction succeeded, so it does not name an entry whose
  // creation failed.
  SetRealID(def->nickname, child.id());
  Repaired = 1;
  return 0;
}

// Called with the shared lock held, which is exchanged for the exclusive one during the write and
// taken again on the way out, also when the exclusive lock is refused.
int LoadClassDefAttributes(const CLASSDEF* def, uint32_t entryID) {
  if (int st = Exclusive()) {
    SetLock();
    return st;
  }
  NBEntryH entry;
  int st = entry.use(entryID);
  std::vector<uint32_t> value;
  // The nickname is compared again under the exclusive lock, so that one class's built-in value is
  // not written to another class's entry.
  if (st == 0 && entry.subordinateCount() != def->nickname) {
    InternalError(6);
    st = kDSErrFatal;
  }
  if (st == 0 && BuildBuiltInValue(def, value) != 0) {
    InternalError(7);
    st = kDSErrFatal;
  }
  if (st == 0) {
    st = InSchemaTransaction([&] {
      TIMESTAMP ts{0, 0, 0};
      if (int s = CreationStamp(&ts)) return s;
      // Entry and value get the same stamp, in one transaction.
      if (int s = entry.cts(ts)) return s;
      if (int s = entry.mts(ts)) return s;
      NBValueH created;
      return entry.insertAttributeValue(kDefinitionValueAttribute, kClassValueFlags, &ts,
                                        value.size() * 4, value.data(), &created);
    });
  }
  // The abort has to come before Shared, because releasing the exclusive lock commits.
  if (st != 0 && lock == 2) AbortTransaction();
  const int cleared = Shared();
  return st != 0 ? st : cleared;
}

// Merges the record into the stored value and writes only if something changed. Record IDs are put
// in where they lack, and stored additions stay if they are valid schema definitions. Template and
// flag corrections need their advanced option bits.
int RebuildClassOpSchema(const CLASSDEF* def, NBEntryH& entry, NBValueH& value) {
  const uint32_t id = entry.id();
  int st = Exclusive();
  if (st == 0) st = entry.use(id);
  std::vector<uint32_t> stored;
  unsigned long size = 0;
  if (st == 0) st = ReadClassValue(entry, value, stored, &size);
  if (st != 0) {
    Shared();
    entry.use(id);
    return st;
  }
  // The size the counts call for. With the 60-byte header, two templates and four IDs need 60 + 24
  // + 16 = 100 bytes; a stored size of 100 agrees, 96 means the counts overrun, and 104 means
  // bytes left over.
  const uint64_t computed = ClassValueSize(stored.data(), size);
  if (computed != size) {
    IncrementTotalErrors(1);
    PublishWithNew(379, "d", static_cast<int>(size), static_cast<int>(computed));
  }
  std::vector<uint32_t> rebuilt;
  bool changed = false;
  if (size < kClassValueHeader || computed > size) {
    // Counts that overrun the value: the record's value replaces it.
    if (BuildBuiltInValue(def, rebuilt) != 0) {
      InternalError(7);
      st = kDSErrFatal;
    } else if (size >= kOIDBytes) {
      // The stored identifier survives even when the rest is replaced; CheckOneClass checks it
      // afterwards.
      std::memcpy(rebuilt.data(), stored.data(), kOIDBytes);
    }
    changed = true;
  } else {
    const uint32_t adv = AdvancedOptions();
    // Templates: the stored ones, corrected and completed from the record.
    std::vector<DSACL> templates(stored[CDV_TEMPLATE_COUNT]);
    // The template count can be trusted as a length here, since this branch is reached only when
    // the counts fit the stored size.
    if (!templates.empty())
      std::memcpy(templates.data(), stored.data() + CDV_TEMPLATES, templates.size() * sizeof(DSACL));
    for (size_t t = 0; t < TemplateCount(def->templates); ++t) {
      const DSACL& b = def->templates[t];
      const uint32_t trustee = MapBuiltIn(b.trustee);
      const uint32_t attr = MapBuiltIn(b.attrID);
      DSACL* match = nullptr;
      for (DSACL& s : templates)
        if (s.trustee == trustee && s.attrID == attr) match = &s;
      // A difference is reported in any case but corrected only with kAdvModACLs. Stored
      // privileges 1 against 3 in the record publish 368 and 369, and stay 1 without that option.
      if (match != nullptr && match->privileges != b.privileges) {
        kelPublish(368, "dd", static_cast<int>(trustee), static_cast<int>(attr));
        kelPublish(369, "dd", static_cast<int>(match->privileges), static_cast<int>(b.privileges));
        if (adv & kAdvModACLs) {
          match->privileges = b.privileges;
          kelPublish(370, "ddd", static_cast<int>(trustee), static_cast<int>(attr),
                     static_cast<int>(b.privileges));
          changed = true;
        }
      } else if (match == nullptr && (adv & kAdvModACLs)) {
        templates.push_back(DSACL{trustee, attr, b.privileges});
        kelPublish(370, "ddd", static_cast<int>(trustee), static_cast<int>(attr),
                   static_cast<int>(b.privileges));
        changed = true;
      }
    }
    // Rules: the record's IDs (as this check's own class changes leave
    // them) first, then the stored IDs that are schema definitions.
    std::vector<uint32_t> rules[CIA_RULE_COUNT];
    for (unsigned r = 0; r < CIA_RULE_COUNT; ++r) {
      const uint32_t* ids = nullptr;
      uint32_t n = 0;
      ClassDefRule(stored.data(), size, r, &ids, &n);
      // The stored list is kept unchanged beside the new one, for the comparisons of membership,
      // position and length below.
      const std::vector<uint32_t> old(ids, ids + n);
      const std::vector<uint32_t> builtIns = OperationalRule(def, r);
      std::vector<uint32_t>& next = rules[r];
      char ruleName[1024];
      if (kelGetString(RuleNameMessage(r), ruleName) != 0) ruleName[0] = 0;
      // Keeping the old list whole also skips the check of its IDs in this function.
      if (r == RULE_SUPER_CLASSES && def->nickname == kSuperclassException &&
          !builtIns.empty() && builtIns[0] == NickToID(kTopNickname)) {
        next = old;
        continue;
      }
      for (size_t i = 0; i < builtIns.size(); ++i) {
        const uint32_t b = builtIns[i];
        bool present = false;
        for (uint32_t o : old) present = present || o == b;
        // Presence is enough for most rules, but naming IDs must also stand at the record's
        // position. Stored {B, A} against {A, B} is accepted for containment, while for naming
        // both positions are reported and the list is rewritten.
        if (!present || (r == RULE_NAMING && (i >= old.size() || old[i] != b))) {
          uint16_t rdn[kRDNUnits];
          IncrementTotalErrors(1);
          kelPublish(375, "sds", ruleName, static_cast<int>(b), Narrow(EntryIdRDN(b, rdn)).text);
          changed = true;
        }
        if (FindID(b, next.data(), static_cast<uint32_t>(next.size())) == 0) next.push_back(b);
      }
      // Invalid and repeated IDs fall out here. Record {10, 11} and stored {11, 40, 40, 99}, with
      // 99 no schema definition, give {10, 11, 40}: 10 is reported as missing and the length as
      // going from 4 to 3.
      for (uint32_t o : old)
        if (ValidateSchemaDefID(o) == 0 && FindID(o, next.data(), static_cast<uint32_t>(next.size())) == 0)
          next.push_back(o);
      if (next.size() != old.size()) {
        IncrementTotalErrors(1);
        PublishWithNew(377, "sd", static_cast<int>(old.size()), static_cast<int>(next.size()),
                       ruleName);
        changed = true;
      }
    }
    // Flags: completed from the record's only when asked.
    uint32_t flags = stored[CDV_FLAGS];
    const uint32_t expected = def->flags | 3;
    // Bits are only added, never cleared. Stored 0x200003 with 0x7 expected becomes 0x200007,
    // while stored 0x7 with 0x3 expected is left alone.
    if (flags != expected && (adv & kAdvModFlags) && (flags | expected) != flags) {
      IncrementTotalErrors(1);
      PublishWithNew(378, "d", static_cast<int>(flags), static_cast<int>(flags | expected));
      flags |= expected;
      changed = true;
    }
    size_t words = CDV_TEMPLATES + 3 * templates.size();
    for (const auto& r : rules) words += r.size();
    // A stored value already above 3072 bytes may be rewritten up to its present size, but no
    // value grows past the limit.
    if (words * 4 > std::max<size_t>(kClassValueLimit, size)) {
      InternalError(7);
      st = kDSErrFatal;
    } else {
      rebuilt.assign(words, 0);
      std::memcpy(rebuilt.data(), stored.data(), kOIDBytes);
      rebuilt[CDV_FLAGS] = flags;
      rebuilt[CDV_TEMPLATE_COUNT] = static_cast<uint32_t>(templates.size());
      size_t at = CDV_TEMPLATES;
      if (!templates.empty()) std::memcpy(&rebuilt[at], templates.data(), templates.size() * sizeof(DSACL));
      at += 3 * templates.size();
      for (unsigned r = 0; r < CIA_RULE_COUNT; ++r) {
        rebuilt[CDV_RULE_COUNTS + r] = static_cast<uint32_t>(rules[r].size());
        for (uint32_t x : rules[r]) rebuilt[at++] = x;
      }
      // Catches changes of length not noticed above, such as bytes behind the last rule that no
      // count covers.
      if (words * 4 != size) {
        IncrementTotalErrors(1);
        PublishWithNew(379, "d", static_cast<int>(size), static_cast<int>(words * 4));
        changed = true;
      }
    }
  }
  if (st == 0 && changed) {
    st = InSchemaTransaction([&] { return value.setData(rebuilt.size() * 4, rebuilt.data()); });
    if (st != 0) kelPublish(22, "d", st);
  }
  if (st != 0 && lock == 2) AbortTransaction();
  const int cleared = Shared();
  // The locks were exchanged and the value may have been rewritten, so the caller's handles are
  // positioned again.
  if (int s = entry.use(id); s == 0) entry.getAttribute(&value, kDefinitionValueAttribute);
  return st != 0 ? st : cleared;
}

namespace {

// Rewrites a class value with `data` under the exclusive lock.
int RewriteValue(uint32_t id, const std::vector<uint32_t>& data, unsigned long size) {
  // Uses handles of its own, found under the exclusive lock. `size` is passed apart from `data`
  // because the words are padded: a 62-byte value is held in 16 words, yet 62 bytes are written
  // back.
  int st = Exclusive();
  NBEntryH entry;
  NBValueH value;
  if (st == 0) st = entry.use(id);
  if (st == 0) st = entry.getAttribute(&value, kDefinitionValueAttribute);
  if (st == 0) st = InSchemaTransaction([&] { return value.setData(size, data.data()); });
  if (st != 0 && lock == 2) AbortTransaction();
  const int cleared = Shared();
  return st != 0 ? st : cleared;
}

// Step B for one present class definition. *restart asks for the whole
// check again (a definition was purged).
int CheckOneClass(NBEntryH& entry, int root, unsigned int* containers, unsigned* builtIns,
                  bool* restart) {
  // Entered with the shared lock held. Built-in classes are repaired from their record, user
  // classes are checked but never rebuilt, and a definition with another nickname gets only the
  // identifier and value flag checks at the end. The ID is kept because the handle is repositioned
  // after each repair.
  const uint32_t id = entry.id();
  int st = 0;
  if (entry.partitionID() != kSchemaPartitionID) {
    if ((st = FixEntryPartitionID(id, kSchemaPartitionID)) != 0) return st;
    if ((st = entry.use(id)) != 0) return st;
  }
  if (entry.classID() != kClassDefinitionClass) {
    if ((st = FixEntryClassID(id, kClassDefinitionClass)) != 0) return st;
    if ((st = entry.use(id)) != 0) return st;
  }
  const uint32_t nickname = entry.subordinateCount();
  const CLASSDEF* def = BuiltInOf(nickname);
  NBValueH value;
  std::vector<uint32_t> words;
  unsigned long size = 0;
  int read = ReadClassValue(entry, value, words, &size);
  // An unreadable value is not "damaged"; that word is kept for one that was read but is shorter
  // than its header or than its counts require.
  bool damaged = read == 0 && (size < kClassValueHeader || ClassValueSize(words.data(), size) > size);

  if (def != nullptr) {
    if (read != 0) {
      IncrementTotalErrors(1);
      if ((st = LoadClassDefAttributes(def, id)) != 0) return st;
      if ((st = entry.use(id)) != 0) return st;
    }
    // A damaged value is rebuilt even when no rebuild was requested, because the rule functions
    // below work from its lists.
    if (RebuildOpSchema || damaged) {
      if ((st = RebuildClassOpSchema(def, entry, value)) != 0) {
        FailStep(st);
        return st;
      }
    } else if ((st = FixEntryValueFlags(id, 1)) != 0) {
      return st;
    }
    // Invalid IDs are dropped before containers are added, so the containment list is completed
    // from a cleaned state.
    if ((st = ValidateRuleIDs(id, root)) != 0) return st;
    if ((st = UpdateRuleList(containers, RULE_CONTAINMENT, id)) != 0) return st;
    // The counter belongs to the caller and runs across classes, so the shared lock is released at
    // the 128th built-in class, not within one class.
    if (++*builtIns % kYieldEvery == 0) {
      ClrLock();
      if ((st = SetLock()) != 0) return st;
    }
  } else if (nickname == kUserDefinition) {
    // Only a value known to be absent may lead to the purge below; any other read failure is noted
    // and returns 0, so the walk goes on to the next class.
    if (read != 0 && !NoValue(read)) {
      // A value that is there but could not be read: the class is kept.
      IncrementTotalErrors(1);
      kelPublish(kMsgFailed, "d", read);
      NoteRunError(read);
      return 0;
    }
    if (read != 0) {
      // A user class without its value cannot be rebuilt: purged.
      IncrementTotalErrors(1);
      if ((st = Exclusive()) == 0) st = InSchemaTransaction([&] { return entry.purge(); });
      if (st != 0 && lock == 2) AbortTransaction();
      // This path leaves no lock held. The restarted check takes its own and looks again at rule
      // lists that may still name the purged class.
      ClrLock();
      *restart = st == 0;
      return st;
    }
    if (damaged) {
      // Nothing to rebuild it from: reported, counted and left as it is.
      IncrementTotalErrors(1);
      kelPublish(kMsgFailed, "d", CIA_ERR_DAMAGED);
      NoteRunError(CIA_ERR_DAMAGED);
      return 0;
    }
    if ((words[CDV_FLAGS] & kDirtyCacheFlag) && (st = FixEntryValueFlags(id, 1)) != 0) return st;
    if ((st = ValidateRuleIDs(id, root)) != 0) return st;
    if ((st = UpdateRuleList(containers, RULE_CONTAINMENT, id)) != 0) return st;
  }

  // The identifier and the value flags, on the value as it now stands.
  if ((st = entry.use(id)) != 0) return st;
  if (ReadClassValue(entry, value, words, &size) != 0 || size < kOIDBytes) return 0;
  std::vector<uint32_t> copy = words;
  uint16_t rdn[kRDNUnits] = {0};
  entry.rdn(rdn, kRDNUnits);
  // CheckSchemaOID works on the copy, and a result of 1 means the copy has to be written back.
  if (CheckSchemaOID(nickname, reinterpret_cast<uint8_t*>(copy.data()), kOIDBytes,
                     Narrow(rdn).text, 1) == 1) {
    if ((st = RewriteValue(id, copy, size)) != 0) return st;
    if ((st = entry.use(id)) != 0) return st;
    if ((st = entry.getAttribute(&value, kDefinitionValueAttribute)) != 0) return st;
  }
  // These are the flags of the attribute value, not the class flags stored in the words at
  // CDV_FLAGS.
  const uint32_t flags = value.flags();
  if (flags != kClassValueFlags) {
    IncrementTotalErrors(1);
    st = Exclusive();
    NBValueH held;
    if (st == 0) st = entry.use(id);
    if (st == 0) st = entry.getAttribute(&held, kDefinitionValueAttribute);
    if (st == 0) st = InSchemaTransaction([&] { return held.flags(kClassValueFlags); });
    if (st != 0 && lock == 2) AbortTransaction();
    const int cleared = Shared();
    if (st == 0) st = cleared;
  }
  return st;
}

}  // namespace

void CheckClassDef() {
  // Both passes run again from the start, under a newly taken lock, for as long as a user class
  // was purged; a quit request ends the repetition.
  for (bool again = true; again && !xcheckQuit();) {
    again = false;
    if (SetLock() != 0) return;
    const uint32_t container = KnownNickID(kClassContainerNick);
    NBEntryH entry;
    int st = entry.use(container);
    if (st != 0) {
      ClrLock();
      return;
    }
    // Pass A: non-present definitions whose value is missing or empty.
    st = entry.child();
    while (st == 0 && !xcheckQuit()) {
      NBEntryH next;
      // The sibling is looked up through a second handle before this entry may be purged, since no
      // step can be made from a purged entry.
      int nextStatus = next.use(entry.id());
      if (nextStatus == 0) nextStatus = next.sibling();
      const uint32_t nextID = nextStatus == 0 ? next.id() : kNoID;
      if (!(entry.flags() & kEntryPresent)) {
        NBValueH value;
        const int read = entry.getAttribute(&value, kDefinitionValueAttribute);
        if (NoValue(read) || (read == 0 && value.size() == 0)) {
          uint16_t rdn[kRDNUnits] = {0};
          // The name is read before the purge, for the message that follows it.
          entry.rdn(rdn, kRDNUnits);
          int w = Exclusive();
          // The empty value, if there is one, goes before its entry; with no value the first
          // transaction is skipped.
          if (w == 0 && read == 0) w = InSchemaTransaction([&] { return value.purge(); });
          if (w == 0) w = InSchemaTransaction([&] { return entry.purge(); });
          if (w != 0) {
            if (lock == 2) AbortTransaction();
            kelPublish(kMsgFailed, "d", w);
            NoteRunError(w);
          } else {
            kelPublish(1516, "U", rdn);
          }
          Shared();
          if (w != 0) break;
        }
      }
      if (nextStatus != 0) {
        st = nextStatus;
        break;
      }
      st = entry.use(nextID);
    }

    // Pass B: every present definition.
    unsigned int* containers = nullptr;
    // Built once for each run of pass B and shared by its classes; UpdateRuleList may shrink it in
    // place, so later classes see the shorter list.
    GetContainerClassList(&containers);
    if (advancedMode == kAdvancedModeNoContainment) {
      unsigned int* holders = nullptr;
      GetClassListWithValueInRule(&holders, RULE_CONTAINMENT, NickToID(kTopNickname));
      DMFree(holders);
    }
    // Passed on to ValidateRuleIDs as its stamp argument, where nonzero means that a rewritten
    // value gets a new time stamp.
    const int root = IsRootReplica();
    unsigned builtIns = 0;
    st = entry.use(container);
    if (st == 0) st = entry.child();
    while (st == 0 && !xcheckQuit()) {
      const uint32_t id = entry.id();
      if (entry.flags() & kEntryPresent) {
        st = CheckOneClass(entry, root, containers, &builtIns, &again);
        if (st != 0 || again) break;
      }
      // The entry can be repositioned only under a lock, so one is taken here if the class check
      // returned without any.
      if (lock == 0 && (st = SetLock()) != 0) break;
      if ((st = entry.use(id)) == 0) st = entry.sibling();
    }
    DMFree(containers);
    // Reaching the last sibling is a normal end and must not abort; other errors do, if the
    // exclusive lock is still held, before ClrLock would commit.
    if (st != 0 && st != DS_ERR_NO_SUCH_ENTRY && lock == 2) AbortTransaction();
    ClrLock();
  }
}

}  // namespace mendkit
