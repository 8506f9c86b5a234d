/*
 * Finds the non-auxiliary classes that can sit in one of the known container classes but not in
 * the domain class, and re-creates each with the domain class added to its containment.
 * SchemaCircularContainment drives the run: under the lock it checks the root replica and the
 * domain class, lets GetContainerList gather class IDs and hands them to ModifyContainment. That
 * trades the plain lock for the exclusive one and runs ModifyOne on the IDs inside one
 * transaction. ID lists end with DS_ID_LIST_END, a null pointer is an empty list, and DMFree
 * releases them.
 */
#include "schemaimport/containment.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "tree/dsutil.h"

namespace {

// Ends a sibling walk normally; ModifyOne also takes it to mean that the ID names no entry now.
constexpr int kNoMoreEntries = -601;
constexpr int kNoWritableRoot = -647;
constexpr unsigned int kClassContainerNickname = 3;
// A schema entry carries its nickname in its subordinate count; this value there means it has
// none.
constexpr unsigned int kNoNickname = 0xFFFFFFFFu;
constexpr unsigned int kAuxiliaryClass = 0x200000u;
constexpr unsigned int kEntryFlagPresent = 0x1u;

// The container classes by schema nickname, the domain class last.
constexpr int cList[] = {131, 134, 129, 125, 186, 200, -1};
constexpr int kDomainNickname = 200;

// Mode word of the create call.
constexpr int kModeAlways = 1, kModeSelfContained = 2, kModeHasNickname = 4;

// Reads the first value of a class definition entry into `out`. A value that
// gives no data is -731.
int ReadClassValue(NBEntryH& entry, std::vector<unsigned char>* out) {
  // The size check guarantees the fixed words before CDV_TEMPLATES. `out` is written only on
  // success, as a copy that does not depend on the entry's position.
  NBValueH value;
  if (int st = entry.getAttribute(&value)) return st;
  unsigned long size = value.size();
  const void* data = value.data(static_cast<unsigned long>(-1));
  if (!data || size < CDV_TEMPLATES * 4u) return ACCESS_ERR_VALUE_NO_DATA;
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->assign(bytes, bytes + size);
  return 0;
}

// Reads the i-th 32-bit word, or 0 when the value ends before it. The copy avoids assuming that
// the bytes are aligned.
uint32_t Word(const std::vector<unsigned char>& v, size_t i) {
  uint32_t w = 0;
  if ((i + 1) * 4 <= v.size()) std::memcpy(&w, v.data() + 4 * i, 4);
  return w;
}

// A value whose rule cannot be parsed counts as not holding the ID, so callers see no error.
bool RuleHolds(const std::vector<unsigned char>& v, unsigned int rule, unsigned int id) {
  const uint32_t* ids = nullptr;
  uint32_t count = 0;
  if (ClassDefRule(v.data(), v.size(), rule, &ids, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t x;
    std::memcpy(&x, ids + i, 4);
    if (x == id) return true;
  }
  return false;
}

void FreeRules(unsigned int* (&rules)[5]) {
  for (auto*& r : rules) {
    DMFree(r);
    r = nullptr;
  }
}

// Positions `entry` on the first class definition entry of the schema
// partition.
int FirstClassDefinition(NBEntryH& entry) {
  // The class container is looked for in the first two children of the partition root: if the
  // first lacks nickname 3, the next sibling is taken unchecked.
  NBPartitionH partition;
  if (int st = partition.use(kSchemaPartition)) return st;
  if (int st = entry.use(partition.rootID())) return st;
  if (int st = entry.child()) return st;
  if (entry.subordinateCount() != kClassContainerNickname)
    if (int st = entry.sibling()) return st;
  return entry.child();
}

}  // namespace

// On success the caller owns *list, which stays null when no class qualifies; on failure it is
// freed and set to null here.
int GetContainerList(unsigned int** list) {
  *list = nullptr;
  unsigned int* containers = nullptr;
  int st = 0;
  for (const int* n = cList; *n != -1 && st == 0; ++n) {
    unsigned int id = NNID(*n);
    // A nickname the schema does not define names no class to look for.
    if (id != 0 && id != DS_ID_LIST_END) st = AddIDToList(id, &containers);
  }
  const unsigned int domain = NNID(kDomainNickname);
  NBEntryH entry;
  if (st == 0) st = FirstClassDefinition(entry);
  for (; st == 0 && !QuitNow; st = entry.sibling()) {
    if (!(entry.flags() & kEntryFlagPresent)) continue;
    std::vector<unsigned char> value;
    // An unreadable definition is passed over so that one bad entry does not end the walk.
    if (ReadClassValue(entry, &value) != 0) continue;
    if (Word(value, CDV_FLAGS) & kAuxiliaryClass) continue;
    bool holdsContainer = false;
    for (const unsigned int* c = containers; c && *c != DS_ID_LIST_END && !holdsContainer; ++c)
      holdsContainer = RuleHolds(value, RULE_CONTAINMENT, *c);
    if (!holdsContainer) continue;
    // An ordinary class that already holds the domain class needs nothing. The domain class itself
    // must hold both its own ID and the nothing pseudo ID, so it is still listed when it has just
    // the first.
    if (RuleHolds(value, RULE_CONTAINMENT, domain)) {
      if (entry.id() != domain) continue;
      if (RuleHolds(value, RULE_CONTAINMENT, kNothingPseudoID)) continue;
    }
    if (int add = AddIDToList(entry.id(), list)) {
      st = add;
      break;
    }
  }
  DMFree(containers);
  // Running out of siblings is how a full walk ends, so it counts as success.
  if (st == kNoMoreEntries) st = 0;
  if (st) {
    DMFree(*list);
    *list = nullptr;
  }
  return st;
}

namespace {

// Re-creates one class when its containment lacks the domain class (or, for
// the domain class, the nothing pseudo ID). *changed tells whether it did.
int ModifyOne(unsigned int id, unsigned int domain, bool* changed) {
  *changed = false;
  NBEntryH entry;
  std::vector<unsigned char> value;
  int st = entry.use(id);
  if (st == 0) st = ReadClassValue(entry, &value);
  if (st == kNoMoreEntries) return 0;  // the definition has gone meanwhile
  if (st) return st;

  // The mode is a sum of bits: a class with a nickname that contains itself gets 1 + 4 + 2 = 7.
  int mode = kModeAlways;
  const int nickname = static_cast<int>(entry.subordinateCount());
  if (static_cast<unsigned int>(nickname) != kNoNickname) mode += kModeHasNickname;

  // The rules are copied into separate lists because containment may have to grow, and the create
  // call takes whole lists. From here on, errors must run through to the frees at the end.
  unsigned int* rules[5] = {};
  for (unsigned int r = 0; r < 5 && st == 0; ++r) {
    const uint32_t* ids = nullptr;
    uint32_t count = 0;
    st = ClassDefRule(value.data(), value.size(), r, &ids, &count);
    for (uint32_t i = 0; i < count && st == 0; ++i) {
      uint32_t x;
      std::memcpy(&x, ids + i, 4);
      st = AddIDToList(x, &rules[r]);
    }
  }
  bool add = false;
  if (st == 0) {
    if (IsInIDList(id, rules[RULE_CONTAINMENT])) mode += kModeSelfContained;
    if (!IsInIDList(domain, rules[RULE_CONTAINMENT])) {
      st = AddIDToList(domain, &rules[RULE_CONTAINMENT]);
      add = true;
    }
    if (st == 0 && id == domain && !IsInIDList(kNothingPseudoID, rules[RULE_CONTAINMENT])) {
      st = AddIDToList(kNothingPseudoID, &rules[RULE_CONTAINMENT]);
      add = true;
    }
  }
  DSACL* templates = nullptr;
  const uint32_t templateCount = Word(value, CDV_TEMPLATE_COUNT);
  // ClassDefRule above has checked the templates against the value's size.
  for (uint32_t i = 0; i < templateCount && st == 0; ++i) {
    DSACL acl;
    // Templates lie three words apart, so template 2 starts 24 bytes after the first.
    std::memcpy(&acl, value.data() + 4 * (CDV_TEMPLATES + 3 * size_t(i)), sizeof acl);
    st = MergeAddACLToList(&acl, 0, &templates);
  }
  if (st == 0 && add) {
    unsigned short name[kRDNUnits] = {0};
    TIMESTAMP stamp{};
    unsigned int created = 0;
    st = entry.use(id);
    if (st == 0) st = entry.rdn(name, kRDNUnits);
    if (st == 0) st = mnlGetSchemaSyncTimeStamps(1, &stamp);
    if (st == 0)
      st = CreateClassDefinition(name, mode, Word(value, CDV_FLAGS), rules, templates,
                                 value.data(), nickname, &stamp, &created);
    if (st == 0) {
      AccessXmit()(151, "U", name);
      *changed = true;
    }
  }
  DMFree(templates);
  FreeRules(rules);
  return st;
}

}  // namespace

// Call it with the plain lock held. It gives that lock up to get the exclusive one and asks for it
// again before returning, so the caller's ClrLock still pairs up. Classes may change in the gap,
// which is why ModifyOne reads each definition afresh.
int ModifyContainment(unsigned int* list) {
  if (!list) return 0;
  ClrLock();
  int st = SetLockExclusive();
  if (st) {
    SetLock();
    return st;
  }
  st = SchemaH::beginTransaction();
  bool began = st == 0;
  const unsigned int domain = NNID(kDomainNickname);
  bool anyChanged = false;
  for (const unsigned int* id = list; st == 0 && *id != DS_ID_LIST_END; ++id) {
    bool changed = false;
    st = ModifyOne(*id, domain, &changed);
    anyChanged = anyChanged || changed;
  }
  // The agent is told before the transaction ends, so a failure here still rolls the changes back.
  if (anyChanged) {
    int told = CIA ? CIA->schemaChanged() : ACCESS_ERR_DB_CLOSED;
    if (told) {
      AccessXmit()(12, "d", told);
      st = told;
    }
  }
  if (st) {
    if (began) SchemaH::abortTransaction();
    AbortTransaction();
    ClrLock();
  } else {
    st = SchemaH::endTransaction();
    if (st) AbortTransaction();
    int end = ClrLock();
    // An earlier error is kept in preference to one from releasing the lock.
    if (st == 0) st = end;
  }
  SetLock();
  return st;
}

// Every failure ends in message 36 with the status and success in message 156, including a failed
// database check, which skips the work between.
int SchemaCircularContainment() {
  int st = checkDatabaseOpen();
  if (st == 0) {
    SetBusy();
    AccessXmit()(150, "");
    unsigned int* list = nullptr;
    st = SetLock();
    if (st == 0) {
      int isRoot = 0;
      st = IsRootReplica(&isRoot, 0);
      if (st == 0 && !isRoot) {
        AccessXmit()(9, "");
        st = kNoWritableRoot;
      } else if (st == 0) {
        SchemaH domainClass;
        st = domainClass.use(NNID(kDomainNickname));
        if (st) {
          AccessXmit()(149, "d", st);
        } else {
          st = GetContainerList(&list);
          if (st == 0) st = ModifyContainment(list);
          if (st) AccessXmit()(24, "d", st);
        }
      }
      ClrLock();
    }
    // Gives the agent's schema cache a moment to settle before the report.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DMFree(list);
    ClrBusy();
  }
  if (st)
    AccessXmit()(36, "d", st);
  else
    AccessXmit()(156, "");
  return st;
}
