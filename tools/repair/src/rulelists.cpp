// Rule lists of the class definitions: the list of container classes, the
// validation of each class's five rule lists, the completion of its
// containment, and the classes that name an ID in a rule.
#include <cstring>
#include <new>
#include <vector>

#include "access.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"
#include "classcheck.h"
#include "names.h"
#include "nicknames.h"
#include "schemacheck.h"
#include "schemaengine/engine.h"
#include "tool.h"
#include "tree/dsutil.h"

namespace mendkit {

// Reads and corrects the rule lists held in stored class definitions. A definition is handled as
// an array of 32-bit words: a header with flags and counts, then templates of three words each,
// then the five rule lists one after another. ReadClassValue fetches it and ClassRuleOf finds one
// list in it for the functions that check or rebuild. The functions that edit expect the caller to
// hold the shared lock; they release it around each change and take it again, so positions and
// values must be fetched anew afterwards.
int32_t advancedMode = 0;

namespace {

constexpr unsigned kCountryNickname = 125;
constexpr unsigned kOrganizationNickname = 131;
constexpr unsigned kAuxForbiddenClassNickname = 186;
constexpr unsigned kAuxForbiddenAttrNickname = 196;

// Reads 0 for a word past the end, so a short value looks as if it had no flags.
uint32_t Word(const std::vector<uint32_t>& w, size_t i) { return i < w.size() ? w[i] : 0; }

}  // namespace

unsigned RuleNameMessage(unsigned rule) {
  static constexpr unsigned kNames[] = {1522, 1537, 1538, 1539, 1540};
  return rule < CIA_RULE_COUNT ? kNames[rule] : 784;
}

// Computes the size a value should have from its own counts, or 0 when the header is not complete.
// With 2 templates and rule counts 1, 0, 3, 0 and 2, it is the header plus 6 + 6 words, so 48
// bytes beyond the header. The 64-bit sum keeps large counts from wrapping round.
uint64_t ClassValueSize(const void* value, unsigned long size) {
  if (size < kClassValueHeader) return 0;
  uint32_t w[CDV_TEMPLATES];
  std::memcpy(w, value, sizeof w);
  uint64_t words = CDV_TEMPLATES + 3ull * w[CDV_TEMPLATE_COUNT];
  for (unsigned r = 0; r < CIA_RULE_COUNT; ++r) words += w[CDV_RULE_COUNTS + r];
  return words * 4;
}

int ReadClassValue(NBEntryH& entry, NBValueH& value, std::vector<uint32_t>& words,
                   unsigned long* size) {
  words.clear();
  if (int st = entry.getAttribute(&value, kDefinitionValueAttribute)) return st;
  const unsigned long n = value.size();
  *size = n;
  // Whole words, the header at least, so the counts can always be read.
  size_t count = (n + 3) / 4;
  // A value of 10 bytes rounds up to 3 words and is then raised to the header's length. The added
  // words stay zero, so they read as zero counts and flags; *size still tells the caller the real
  // length.
  if (count < CDV_TEMPLATES) count = CDV_TEMPLATES;
  try {
    words.assign(count, 0);
  } catch (const std::bad_alloc&) {
    return DS_ERR_NO_MEMORY;
  }
  if (n == 0) return 0;
  unsigned long done = 0;
  return value.getData(n, &done, words.data());
}

namespace {

int ClassRuleOf(const std::vector<uint32_t>& words, unsigned long size, unsigned rule,
                const uint32_t** ids, uint32_t* count) {
  return ClassDefRule(words.data(), size, rule, ids, count);
}

}  // namespace

// Collects the classes that have kReservedClassB in their containment and carry the container
// flag. On a root server a class that has the ID without the flag loses it from the rule;
// elsewhere it is just left out. The caller owns the list, also when an error or a cancel ends the
// walk early.
int GetContainerClassList(unsigned int** list) {
  const uint32_t containerID = NickToID(kClassContainerNick);
  NBEntryH entry;
  int st = entry.use(containerID);
  if (st == 0) st = entry.child();
  const bool root = IsRootReplica() == 1;
  std::vector<uint32_t> words;
  while (st == 0 && !xcheckQuit()) {
    const uint32_t classID = entry.id();
    if (entry.flags() & kEntryPresent) {
      NBValueH value;
      unsigned long size = 0;
      const int read = ReadClassValue(entry, value, words, &size);
      // Running out of memory ends the walk, while any other read failure only skips the class.
      if (read == DS_ERR_NO_MEMORY) {
        st = read;
        break;
      }
      if (read == 0 && (value.flags() & kValuePresent)) {
        const uint32_t* ids = nullptr;
        uint32_t n = 0;
        if (ClassRuleOf(words, size, RULE_CONTAINMENT, &ids, &n) == 0 &&
            FindID(kReservedClassB, ids, n) != 0) {
          if (Word(words, CDV_FLAGS) & kClassContainer) {
            st = AddIDToList(classID, list);
          } else if (root) {
            ClrLock();
            int removed = 0;
            if (advancedMode != kAdvancedModeNoContainment) {
              removed = RemoveIDFromRule(classID, RULE_CONTAINMENT, kReservedClassB);
              // Both 0 and 1 from the removal count as done; other results add to the error total.
              if (removed == 1) removed = 0;
            }
            SetLock();
            if (removed != 0) IncrementTotalErrors(1);
          }
        }
      }
    }
    if (st != 0) break;
    // The lock may have been released above, so the entry is found again by its ID before moving
    // to the sibling.
    if ((st = entry.use(classID)) != 0) break;
    st = entry.sibling();
  }
  if (xcheckQuit()) return kErrCancelled;
  return st == DS_ERR_NO_SUCH_ENTRY ? 0 : st;
}

// Copies the header and templates, then refills the five lists without the IDs that do not belong,
// and writes the value back only if something went. A non-zero stamp also gives the value a new
// schema time stamp. The caller's shared lock is given up for the write and taken again before
// returning.
int ValidateRuleIDs(unsigned int classID, int stamp) {
  NBEntryH entry;
  NBValueH value;
  std::vector<uint32_t> old;
  unsigned long size = 0;
  if (int st = entry.use(classID)) return st;
  if (int st = ReadClassValue(entry, value, old, &size)) return st;
  // Room for the old value whatever its size: a larger one is never cut.
  const size_t limitWords = std::max<size_t>(kClassValueLimit / 4, old.size());
  std::vector<uint32_t> rebuilt;
  try {
    rebuilt.assign(limitWords, 0);
  } catch (const std::bad_alloc&) {
    return ACCESS_ERR_VALUE_NO_DATA;
  }
  const uint64_t templateWords = 3ull * old[CDV_TEMPLATE_COUNT];
  // The template count comes from the stored value, so it is checked against the words really read
  // before it sets the length of the copy.
  if (CDV_TEMPLATES + templateWords > old.size() || size < kClassValueHeader) return -618;
  std::memcpy(rebuilt.data(), old.data(), (CDV_TEMPLATES + templateWords) * 4);
  const uint32_t flags = old[CDV_FLAGS];
  const bool auxiliary = flags & kClassAuxiliary;
  size_t at = CDV_TEMPLATES + templateWords;
  bool changed = false;
  for (unsigned rule = 0; rule < CIA_RULE_COUNT; ++rule) {
    const uint32_t* ids = nullptr;
    uint32_t n = 0;
    if (int st = ClassRuleOf(old, size, rule, &ids, &n)) return st;
    const size_t start = at;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t id = ids[i];
      bool drop = false;
      // The two reserved IDs skip the membership check and are kept unless they are repeated.
      if (id != kReservedClassA && id != kReservedClassB && ShouldRuleIDBeInRuleList(id, static_cast<int>(rule)) != 0) {
        drop = true;
      } else if (auxiliary && ((rule == RULE_SUPER_CLASSES && id == NickToID(kTopNickname)) ||
                               (rule == RULE_OPTIONAL && id == NickToID(kAuxForbiddenAttrNickname)) ||
                               (rule == RULE_CONTAINMENT && (flags & kClassOperational) &&
                                id == NickToID(kAuxForbiddenClassNickname)))) {
        drop = true;
      }
      if (drop) {
        uint16_t rdn[kRDNUnits];
        IncrementTotalErrors(1);
        kelPublish(376, "dUm", static_cast<int>(id), EntryIdRDN(id, rdn),
                   static_cast<int>(RuleNameMessage(rule)));
        continue;
      }
      // A duplicate goes quietly.
      if (FindID(id, rebuilt.data() + start, static_cast<uint32_t>(at - start)) != 0) continue;
      rebuilt[at++] = id;
    }
    rebuilt[CDV_RULE_COUNTS + rule] = static_cast<uint32_t>(at - start);
    // IDs are left out but never added, so comparing counts is enough to notice a change. A list
    // 5, 9, 5 whose IDs both belong becomes 5, 9, and its count goes from 3 to 2.
    if (rebuilt[CDV_RULE_COUNTS + rule] != n) changed = true;
  }
  if (!changed) return 0;

  ClrLock();
  int st = SetLockExclusive();
  // The entry and its value are looked up again because the lock was released in between.
  if (st == 0) st = entry.use(classID);
  if (st == 0) st = entry.getAttribute(&value, kDefinitionValueAttribute);
  if (st == 0) st = SchemaH::beginTransaction();
  if (st == 0) {
    TIMESTAMP ts{0, 0, 0};
    // The time stamp is obtained before the value is written, so failing to get one leaves the
    // value untouched.
    if (stamp && (st = mnlGetSchemaSyncTimeStamps(1, &ts)) != 0) {
      SchemaH::abortTransaction();
    } else if ((st = value.setData(at * 4, rebuilt.data())) != 0) {
      SchemaH::abortTransaction();
      AbortTransaction();
    } else {
      st = SchemaH::endTransaction();
      if (st == 0 && stamp && (st = value.mts(ts)) != 0) AbortTransaction();
    }
  }
  if (st != 0 && lock == 2) AbortTransaction();
  const int cleared = ClrLock();
  if (st == 0) st = cleared;
  SetLock();
  return st;
}

// Brings a class whose rule names Top up to date with the container list: containers missing from
// the rule are added on a root server. A class without Top in the rule is left alone.
int UpdateRuleList(unsigned int* containers, RULE_TYPE rule, unsigned int classID) {
  if (advancedMode == kAdvancedModeNoContainment || containers == nullptr) return 0;
  NBEntryH entry;
  if (int st = entry.use(classID)) return st;
  int st = schIsIDInRule(entry, rule, NickToID(kTopNickname));
  if (st < 0) return st;
  if (st != 1) return 0;
  unsigned int* toAdd = nullptr;
  st = 0;
  for (const unsigned int* c = containers; *c != kNoID; ++c) {
    int held = schIsIDInRule(entry, rule, *c);
    if (held == 0 && (st = AddIDToList(*c, &toAdd)) != 0) break;
  }
  const uint32_t country = NickToID(kCountryNickname);
  const uint32_t organization = NickToID(kOrganizationNickname);
  // Country and organization are not added to each other or to themselves, so both leave the list
  // when the class is one of them.
  if (toAdd != nullptr && (classID == country || classID == organization)) {
    RemoveIDFromList(country, toAdd);
    RemoveIDFromList(organization, toAdd);
  }
  if (toAdd != nullptr && *toAdd != kNoID && IsRootReplica() == 1) {
    std::vector<uint32_t> words;
    for (const unsigned int* c = toAdd; *c != kNoID; ++c) {
      NBEntryH other;
      NBValueH value;
      unsigned long size = 0;
      if ((st = other.use(*c)) != 0) break;
      if ((st = ReadClassValue(other, value, words, &size)) != 0) break;
      if (size < kClassValueHeader) {
        st = ACCESS_ERR_VALUE_NO_DATA;
        break;
      }
      ClrLock();
      // The flag is read afresh. A listed class that is no container loses kReservedClassB from
      // its containment instead, and goes from the caller's list too, so later calls with that
      // list pass it over.
      if (words[CDV_FLAGS] & kClassContainer) {
        if (AddIDToRule(classID, rule, *c) != 0) IncrementTotalErrors(1);
      } else {
        IncrementTotalErrors(1);
        const int removed = RemoveIDFromRule(*c, RULE_CONTAINMENT, kReservedClassB);
        if (removed == 0 || removed == 1)
          RemoveIDFromList(*c, containers);
        else
          IncrementTotalErrors(1);
      }
      SetLock();
    }
  }
  DMFree(toAdd);
  return st;
}

// Appends each class whose rule holds the ID. A class whose rule cannot be read is passed over
// like one without it. No lock is taken here, so the caller has to hold one during the walk.
int GetClassListWithValueInRule(unsigned int** list, RULE_TYPE rule, unsigned int id) {
  NBEntryH entry;
  int st = entry.use(NickToID(kClassContainerNick));
  if (st == 0) st = entry.child();
  while (st == 0) {
    if (schIsIDInRule(entry, rule, id) == 1 && (st = AddIDToList(entry.id(), list)) != 0) break;
    st = entry.sibling();
  }
  return st == DS_ERR_NO_SUCH_ENTRY ? 0 : st;
}

}  // namespace mendkit
