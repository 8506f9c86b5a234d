// The repair tool's engine hooks, its own change tables and the operations
// that apply them.
#include "schemachanges.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "nicknames.h"
#include "realid.h"
#include "schemacheck.h"
#include "tool.h"
#include "tree/codes.h"
#include "tree/dsutil.h"

namespace mendkit {

// Changes class definitions on a root server, either by running change tables through the engine
// or by rebuilding single classes. The table operations go through ApplyTables or
// OtherSchemaChanges. The others collect class IDs under the shared lock, then read each class
// into ClassLists, adjust the lists and re-create the class in a transaction under the exclusive
// lock. SchemaChanged follows as a last step and takes the exclusive lock itself, so its callers
// have released theirs by then. Most entry points do nothing unless the agent is open, and mark
// the tool busy while they work.
int32_t PrintManagerFlag = 0;

// Takes the domain class out of the containment of the two classes named. The closing kClassEnd
// row is needed, since a table carries no length.
const CLASSCHANGE groupWareTable[] = {
    {-1, u"GroupWare Distribution List", kRowChange, RULE_CONTAINMENT, u"domain", 200,
     kClassRemoveMember, ""},
    {-1, u"GroupWare Domain", kRowChange, RULE_CONTAINMENT, u"domain", 200, kClassRemoveMember,
     ""},
    {0, nullptr, 0, kNoRule, nullptr, 0, kClassEnd, ""},
};

// Together the two rows move one attribute of the class from the mandatory rule to the optional
// one. The member has no nickname here, so it is found by name.
const CLASSCHANGE printManagerClassTable[] = {
    {-1, u"QELP Manager", kRowChange, RULE_MANDATORY, u"Database Volume Name", kNoNick,
     kClassRemoveMember, ""},
    {-1, u"QELP Manager", kRowChange, RULE_OPTIONAL, u"Database Volume Name", kNoNick,
     kClassAddMember, ""},
    {0, nullptr, 0, kNoRule, nullptr, 0, kClassEnd, ""},
};

// Holds the end row alone, so OtherSchemaChanges changes no attribute through it.
const ATTRCHANGE printManagerAttrTable[] = {
    {kAttrEnd, 0, u"", 0, kFieldNone, 0, ""},
};

// The first five numbers follow the rule order, as in RuleNameMessage; the sixth is the number
// used there for a rule out of range.
const unsigned SchRules[6] = {1522, 1537, 1538, 1539, 1540, 784};

namespace {

constexpr int kAgentOpen = 1;
constexpr int kAgentOpenToo = 5;
constexpr int kRewriteMode = 9;
// Modes of a re-created class: always 1, 2 when it contains itself, 4 when
// it has a nickname.
constexpr int kModeAlways = 1;
// The modes are added up: a class that contains itself and has a nickname gets 1 + 2 + 4 = 7.
constexpr int kModeSelfContained = 2;
constexpr int kModeHasNickname = 4;
constexpr unsigned kDomainNickname = 200;
constexpr unsigned kAuxiliaryDropsOptional = 196;
// Spelled out by character because a u"" literal has elements of type char16_t, which cannot
// initialize a uint16_t array.
const uint16_t kAuditFileClass[] = {'A', 'u', 'd', 'i', 't', ':', 'F', 'i', 'l', 'e',
                                    ' ', 'O', 'b', 'j', 'e', 'c', 't', 0};

bool AgentOpen() {
  int state = GetDSAgentState();
  return state == kAgentOpen || state == kAgentOpenToo;
}

int QuitFlag() { return xcheckQuit(); }

// The agent's count of known nicknames is asked until one add finds it
// short; after that the answer holds for the tool's life.
int AddsAllowed() {
  if (ImNoTaO != 0) return 1;
  if (CIA == nullptr) return 0;
  int known = 0;
  // With a lock already held, the count is read directly; otherwise the shared lock is taken for
  // just this call.
  if (ChkLock() != 0) {
    known = CIA->nickNameCount();
  } else {
    if (SetLock() != 0) return 0;
    known = CIA->nickNameCount();
    ClrLock();
  }
  // A negative count is not taken as a short one, so it leaves the answer open for the next call.
  if (known >= 0 && known < kBuiltInNicknames) ImNoTaO = 1;
  return ImNoTaO;
}

// Gives 0 when the lock cannot be had, so callers, which test for 1, then treat the server as not
// being root.
int RootReplicaUnderLock() {
  if (SetLock() != 0) return 0;
  int root = IsRootReplica();
  ClrLock();
  return root;
}

// Tells the agent that the schema changed, in a transaction of its own.
void SchemaChanged() {
  // Nothing is returned: when the lock or the transaction fails, the callers go on without
  // knowing.
  if (SetLockExclusive() != 0) return;
  int st = SchemaH::beginTransaction();
  if (st == 0) st = CIA != nullptr ? CIA->schemaChanged() : static_cast<int>(ACCESS_ERR_DB_CLOSED);
  if (st != 0) {
    SchemaH::abortTransaction();
    AbortTransaction();
  } else {
    SchemaH::endTransaction();
  }
  ClrLock();
}

// Applies the attribute table and then the class table (either may be
// null) on a root server.
void ApplyTables(const ATTRCHANGE* attrs, const CLASSCHANGE* classes, bool resetErrors) {
  SetBusy();
  if (resetErrors) ResetTotalErrors();
  // The class table runs only after the attribute table has succeeded. The change notice is sent
  // once for both, and not at all after an error.
  if (RootReplicaUnderLock() == 1) {
    int changed = 0;
    int st = attrs != nullptr ? ModifyAttributeDefs(attrs, &changed) : 0;
    if (st == 0 && classes != nullptr) st = ModifyClassDefinitions(classes, &changed);
    if (st == 0 && changed == 1) SchemaChanged();
  }
  ClrBusy();
}

// Copies the word out, as the bytes need not be aligned for a 32-bit read. Word 2 is bytes 8 to 11
// and needs a value of at least 12 bytes; past the end the result is 0.
uint32_t Word(const std::vector<uint8_t>& v, size_t i) {
  uint32_t w = 0;
  if ((i + 1) * 4 <= v.size()) std::memcpy(&w, v.data() + 4 * i, 4);
  return w;
}

// A class's stored value as five rule lists and its templates (added, not
// merged); the caller frees them.
struct ClassLists {
  // The destructor frees all the lists, so the struct is passed by pointer or reference; a copy
  // would free them a second time.
  unsigned int* rules[CIA_RULE_COUNT] = {};
  DSACL* templates = nullptr;
  ~ClassLists() {
    for (auto*& l : rules) DMFree(l);
    DMFree(templates);
  }
};

int ReadClassLists(const std::vector<uint8_t>& value, ClassLists* out) {
  // The whole header has to be there, because the template count below is read from it.
  if (value.size() < CDV_TEMPLATES * 4u) return ACCESS_ERR_VALUE_NO_DATA;
  int st = 0;
  for (int r = 0; st == 0 && r < CIA_RULE_COUNT; ++r) {
    const uint32_t* members = nullptr;
    uint32_t count = 0;
    st = ClassDefRule(value.data(), value.size(), static_cast<unsigned>(r), &members, &count);
    for (uint32_t i = 0; st == 0 && i < count; ++i) {
      uint32_t x = 0;
      std::memcpy(&x, members + i, 4);
      // After a failure the lists filled so far stay in *out and are freed with it.
      st = AddIDToList(x, &out->rules[r]);
    }
  }
  const uint32_t templates = st == 0 ? Word(value, CDV_TEMPLATE_COUNT) : 0;
  // ClassDefRule has checked the templates against the value's size.
  for (uint32_t t = 0; st == 0 && t < templates; ++t) {
    DSACL tmpl;
    // Templates lie three words apart, so template 1 starts 12 bytes after template 0.
    std::memcpy(&tmpl, value.data() + 4 * (CDV_TEMPLATES + 3 * size_t(t)), sizeof tmpl);
    st = AddACLToList(&tmpl, 0, &out->templates);
  }
  return st;
}

// One class of the containment walk, under the exclusive lock: re-created
// in a name-base transaction when its containment lacks the domain class.
int ModifyOneContainment(unsigned int id, unsigned int domain, int* changed) {
  NBEntryH entry;
  std::vector<uint8_t> value;
  int st = entry.use(id);
  if (st == 0) st = ReadDefinitionValue(id, &value);
  if (st == DS_ERR_NO_SUCH_ENTRY) return 0;  // gone meanwhile
  if (st != 0) return st;
  ClassLists lists;
  if ((st = ReadClassLists(value, &lists)) != 0) return st;
  int mode = kModeAlways;
  // This class's nickname number is read from the entry's subordinate count; kNoID there means
  // that it has none.
  const uint32_t nickname = entry.subordinateCount();
  if (nickname != kNoID) mode += kModeHasNickname;
  unsigned int*& containment = lists.rules[RULE_CONTAINMENT];
  if (IsInIDList(id, containment)) mode += kModeSelfContained;
  bool add = false;
  if (!IsInIDList(domain, containment)) {
    if ((st = AddIDToList(domain, &containment)) != 0) return st;
    add = true;
  }
  // The domain class needs kReservedClassB in its containment as well. GetContainerList picks it
  // for the same lack.
  if (id == domain && !IsInIDList(kReservedClassB, containment)) {
    if ((st = AddIDToList(kReservedClassB, &containment)) != 0) return st;
    add = true;
  }
  // With nothing missing, no transaction is opened and *changed keeps the value set by earlier
  // classes.
  if (!add) return 0;
  unsigned short rdn[kRDNUnits] = {};
  TIMESTAMP stamp{};
  if ((st = entry.rdn(rdn, kRDNUnits)) != 0) return st;
  if ((st = SchemaH::beginTransaction()) != 0) return st;
  st = mnlGetSchemaSyncTimeStamps(1, &stamp);
  unsigned int created = 0;
  if (st == 0)
    st = CreateClassDefinition(rdn, mode, Word(value, CDV_FLAGS), lists.rules, lists.templates,
                               value.data(), static_cast<int>(nickname), &stamp, &created);
  if (st != 0) {
    SchemaH::abortTransaction();
    AbortTransaction();
    return st;
  }
  // A failed end is followed by the agent's abort alone; the name-base abort is for a transaction
  // still open.
  if ((st = SchemaH::endTransaction()) != 0) {
    AbortTransaction();
    return st;
  }
  *changed = 1;
  return 0;
}

// Writes the class of `entry` back with `lists` (mode 9, no time stamp) in
// a name-base transaction; the caller holds the exclusive lock. On failure
// both transactions are aborted. 0 or the error.
int RewriteClass(NBEntryH& entry, const std::vector<uint8_t>& value, ClassLists& lists) {
  unsigned short rdn[kRDNUnits] = {};
  int st = entry.rdn(rdn, kRDNUnits);
  // Remembers whether the name-base transaction was begun, as the failure path below also serves a
  // failed name read or a failed begin.
  bool nameBase = false;
  if (st == 0) {
    st = SchemaH::beginTransaction();
    nameBase = st == 0;
  }
  if (st == 0) {
    unsigned int created = 0;
    st = CreateClassDefinition(rdn, kRewriteMode, Word(value, CDV_FLAGS), lists.rules,
                               lists.templates, value.data(),
                               static_cast<int>(entry.subordinateCount()), nullptr, &created);
  }
  if (st != 0) {
    if (nameBase) SchemaH::abortTransaction();
    AbortTransaction();
  } else if ((st = SchemaH::endTransaction()) != 0) {
    AbortTransaction();
  }
  return st;
}

}  // namespace

// Carries out the print manager rows for one class and rule on a list in memory; nothing stored
// changes. For "QELP Manager" the mandatory list loses the volume attribute and the optional list
// gains it, unless it is there already. A row whose member cannot be found is skipped.
void ApplyOwnClassChanges(const uint16_t* className, unsigned rule, std::vector<uint32_t>& ids) {
  const std::u16string_view name(reinterpret_cast<const char16_t*>(className));
  for (const CLASSCHANGE* row = printManagerClassTable; row->operation != kClassEnd; ++row) {
    // The null test has to come before the comparison, which would otherwise read a string through
    // a null pointer.
    if (row->kind != kRowChange || row->rule != static_cast<int32_t>(rule) ||
        (row->operation != kClassAddMember && row->operation != kClassRemoveMember) ||
        row->name == nullptr || name != row->name)
      continue;
    // The member found as the engine finds it when it applies the row.
    const bool classMember = rule == RULE_SUPER_CLASSES || rule == RULE_CONTAINMENT;
    SchemaH member;
    const int st = row->memberValue != kNoNick
                       ? member.useNN(static_cast<int>(row->memberValue))
                       : member.use(classMember,
                                    reinterpret_cast<const unsigned short*>(row->member));
    if (st != 0) continue;
    const uint32_t id = member.id();
    auto at = std::find(ids.begin(), ids.end(), id);
    if (row->operation == kClassRemoveMember && at != ids.end()) ids.erase(at);
    if (row->operation == kClassAddMember && at == ids.end()) ids.push_back(id);
  }
}

EngineHooks RepairEngineHooks() {
  // The values are matched to the hook fields by position, so their order must follow EngineHooks.
  return {QuitFlag, kErrCancelled, false, true, AddsAllowed, true};
}

void SetRepairEngineHooks() { SetEngineHooks(RepairEngineHooks()); }

void OtherSchemaChanges() {
  // A caller that is already busy stays busy on return; the mark is cleared only if it was set
  // here.
  const bool wasBusy = Busy != 0;
  if (!wasBusy) SetBusy();
  if (RootReplicaUnderLock() == 1) {
    // Set first: a failed application is not tried again in this load.
    PrintManagerFlag = 1;
    int changed = 0;
    // INSMode is raised around each table call and lowered before the status is looked at, so an
    // error does not leave it set.
    INSMode = 1;
    int st = ModifyAttributeDefs(printManagerAttrTable, &changed);
    INSMode = 0;
    if (st == 0) {
      INSMode = 1;
      st = ModifyClassDefinitions(printManagerClassTable, &changed);
      INSMode = 0;
    }
    if (st == 0 && changed == 1) SchemaChanged();
  }
  if (!wasBusy) ClrBusy();
}

void UpdateSchemaPostCVX5() {
  // The busy mark is cleared on this path too, so on return it is off whether or not the tables
  // ran.
  if (!AgentOpen()) {
    ClrBusy();
    return;
  }
  ApplyTables(attrTable, cTable, true);
}

void InstallPostCVX5() {
  if (!AgentOpen()) return;
  // Keeps the error total counted so far, unlike UpdateSchemaPostCVX5 with the same tables.
  ApplyTables(attrTable, cTable, false);
}

void GroupWareCorrection() {
  if (!AgentOpen()) {
    ClrBusy();
    return;
  }
  // There are no attribute changes here; the null table is skipped and the class table runs
  // directly.
  ApplyTables(nullptr, groupWareTable, true);
}

// Lists the classes that AddCircularContainment has to extend: not auxiliary, and able to sit in
// one of the known containers, but without the domain class in their containment. The caller frees
// the list, which is null after an error.
int GetContainerList(unsigned int** list) {
  *list = nullptr;
  if (!RealIDTableBuilt()) {
    if (Hooks().createRealIDTable() == 0) MarkRealIDTableBuilt();
  }
  if (xcheckQuit()) return 1;
  unsigned int* containers = nullptr;
  int st = 0;
  for (const int32_t* n = cList; *n != -1 && st == 0; ++n) {
    uint32_t id = KnownNickID(static_cast<unsigned>(*n));
    // A nickname without a known ID is left out; kNoID also ends an ID list, so it must not be
    // stored in one.
    if (id != kNoID) st = AddIDToList(id, &containers);
  }
  const uint32_t domain = KnownNickID(200);
  if (st == 0) st = SetLock();
  if (st != 0) {
    DMFree(containers);
    return st;
  }
  NBEntryH entry;
  st = entry.child(KnownNickID(kClassContainerNick));
  for (; st == 0; st = entry.sibling()) {
    if (xcheckQuit()) {
      st = kErrCancelled;
      break;
    }
    if ((entry.flags() & kEntryPresent) == 0) continue;
    std::vector<uint8_t> value;
    if (ReadDefinitionValue(entry.id(), &value) != 0) continue;
    if (Word(value, CDV_FLAGS) & SF_AUXILIARY) continue;
    const uint32_t* ids = nullptr;
    uint32_t count = 0;
    if (ClassDefRule(value.data(), value.size(), RULE_CONTAINMENT, &ids, &count) != 0) continue;
    bool holdsContainer = false, holdsDomain = false, holdsNothing = false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t x = 0;
      std::memcpy(&x, ids + i, 4);
      holdsContainer = holdsContainer || IsInIDList(x, containers);
      holdsDomain = holdsDomain || x == domain;
      holdsNothing = holdsNothing || x == kReservedClassB;
    }
    if (!holdsContainer) continue;
    // A class that already names the domain is finished, except the domain class itself while it
    // lacks kReservedClassB.
    if (holdsDomain && (entry.id() != domain || holdsNothing)) continue;
    if ((st = AddIDToList(entry.id(), list)) != 0) break;
  }
  ClrLock();
  DMFree(containers);
  // Running out of siblings is the normal end of the walk, not an error.
  if (st == DS_ERR_NO_SUCH_ENTRY) st = 0;
  if (st != 0) {
    DMFree(*list);
    *list = nullptr;
  }
  return st;
}

int GatherSchemaList(unsigned int** list) {
  *list = nullptr;
  int st = SetLock();
  if (st != 0) return st;
  NBEntryH entry;
  st = entry.child(KnownNickID(kClassContainerNick));
  for (; st == 0 && !xcheckQuit(); st = entry.sibling()) {
    if ((entry.flags() & kEntryPresent) == 0) continue;
    std::vector<uint8_t> value;
    int read = ReadDefinitionValue(entry.id(), &value);
    // A class without a value is skipped, but one that cannot be read, or is too short to hold the
    // flags, fails the whole list. GetContainerList just skips such a class.
    if (read == CIA_ERR_NO_MORE_VALUES || read == CIA_ERR_NO_SUCH_VALUE) continue;
    if (read != 0 || value.size() < (CDV_FLAGS + 1) * 4) {
      st = ACCESS_ERR_VALUE_NO_DATA;
      break;
    }
    if ((Word(value, CDV_FLAGS) & SF_CONTAINER) != 0 && (st = AddIDToList(entry.id(), list)) != 0)
      break;
  }
  ClrLock();
  // The loop can stop on the quit flag with status 0, so the flag decides here and the partial
  // list is freed below.
  if (xcheckQuit()) st = kErrCancelled;
  if (st == DS_ERR_NO_SUCH_ENTRY) st = 0;
  if (st != 0) {
    DMFree(*list);
    *list = nullptr;
  }
  return st;
}

// Adds the IDs that the rule lacks and writes the class once, however many there are. It takes the
// exclusive lock itself and releases it before returning.
int AddMultipleIDsToRuleList(const unsigned int* ids, RULE_TYPE rule, unsigned int classID) {
  // The unsigned cast turns a negative rule into a large number, so one comparison covers both
  // ends of the range.
  if (static_cast<unsigned>(rule) > RULE_OPTIONAL || classID == kNoID) return DS_ERR_BAD_ARGUMENT;
  int st = SetLockExclusive();
  if (st != 0) return st;
  NBEntryH entry;
  std::vector<uint8_t> value;
  ClassLists lists;
  st = entry.use(classID);
  if (st == 0) st = ReadDefinitionValue(classID, &value);
  if (st == 0) st = ReadClassLists(value, &lists);
  for (const unsigned int* id = ids; st == 0 && id != nullptr && *id != kNoID; ++id) {
    if (!IsInIDList(*id, lists.rules[rule])) st = AddIDToList(*id, &lists.rules[rule]);
  }
  if (st == 0) {
    st = RewriteClass(entry, value, lists);
  } else {
    // RewriteClass aborts its own failures; this covers an error that came before it.
    AbortTransaction();
  }
  int cleared = ClrLock();
  return st != 0 ? st : cleared;
}

void UpdateAuditFileObject() {
  if (!AgentOpen()) return;
  SetBusy();
  if (!RealIDTableBuilt()) {
    if (Hooks().createRealIDTable() != 0) {
      ClrBusy();
      return;
    }
    MarkRealIDTableBuilt();
  }
  unsigned int* containers = nullptr;
  if (RootReplicaUnderLock() == 1 && SetLock() == 0) {
    SchemaH audit;
    int st = audit.use(true, kAuditFileClass);
    // The ID is kept as a plain number, so the class handle can be let go before the lock is
    // cleared. GatherSchemaList and AddMultipleIDsToRuleList then take locks of their own.
    unsigned int auditID = st == 0 ? audit.id() : kNoID;
    audit.unuse();
    ClrLock();
    if (st == 0) st = GatherSchemaList(&containers);
    if (st == 0) st = AddMultipleIDsToRuleList(containers, RULE_CONTAINMENT, auditID);
    if (st == 0) SchemaChanged();
  }
  DMFree(containers);
  ClrBusy();
}

int ModifyContainment(const unsigned int* list, int* changed) {
  *changed = 0;
  // A null list returns with the caller's lock still held, while a walk ends with it cleared.
  // AddCircularContainment copes with both by clearing whatever is left at its end.
  if (list == nullptr) return 0;
  const unsigned int domain = KnownNickID(kDomainNickname);
  int st = 0;
  // Going by the calls, the lock is released and taken exclusively again for each class, so
  // ModifyOneContainment reads each definition afresh.
  for (const unsigned int* id = list; st == 0 && *id != kNoID; ++id) {
    // Each class its own write; the lock stays exclusive between them.
    ClrLock();
    if ((st = SetLockExclusive()) != 0) break;
    st = ModifyOneContainment(*id, domain, changed);
  }
  int cleared = ClrLock();
  return st != 0 ? st : cleared;
}

void AddCircularContainment() {
  if (!AgentOpen()) return;
  SetBusy();
  ResetTotalErrors();
  if (SetLock() != 0) {
    ClrBusy();
    return;
  }
  if (IsRootReplica() != 1) {
    ClrLock();
    ClrBusy();
    return;
  }
  {
    SchemaH domain;
    // Without a domain class there is nothing to add to the others, so this is settled before any
    // list is built.
    if (domain.use(NNID(kDomainNickname)) != 0) {
      AbortTransaction();
      ClrLock();
      ClrBusy();
      return;
    }
  }
  ClrLock();
  unsigned int* list = nullptr;
  int changed = 0;
  int st = GetContainerList(&list);
  if (st == 0) {
    if (SetLock() == 0) st = ModifyContainment(list, &changed);
  }
  if (st != 0) {
    IncrementTotalErrors(1);
    // After a failure the error is counted and no change notice is sent.
    changed = 0;
  }
  // When changed is 1, ModifyContainment has already released the lock, so SchemaChanged can take
  // its own.
  if (changed == 1) SchemaChanged();
  if (st != 0 && GetLock() == 2) AbortTransaction();
  while (ChkLock() != 0) ClrLock();
  DMFree(list);
  ClrBusy();
}

// Drops the IDs that do not belong in the class's rules and rewrites the class if any went.
// RewriteClass passes no time stamp. The caller holds the shared lock and has it again on return.
int ValidateRuleIDsWithTS(unsigned int classID) {
  if (classID == kReservedClassA || classID == kReservedClassB) return 0;
  std::vector<uint8_t> value;
  int st = ReadDefinitionValue(classID, &value);
  if (st != 0) return st;
  ClassLists lists;
  if ((st = ReadClassLists(value, &lists)) != 0) return st;
  bool dropped = false;
  for (int r = 0; r < CIA_RULE_COUNT; ++r) {
    unsigned int* kept = nullptr;
    for (const unsigned int* id = lists.rules[r]; st == 0 && id != nullptr && *id != kNoID; ++id) {
      const bool pseudo = *id == kReservedClassA || *id == kReservedClassB;
      if (!pseudo && ShouldRuleIDBeInRuleList(*id, r) != 0)
        dropped = true;
      else
        st = AddIDToList(*id, &kept);
    }
    DMFree(lists.rules[r]);
    // The new list is handed over before the status is tested, so it is freed with the others if
    // copying failed. A rule that loses all its IDs becomes a null list, which counts as empty.
    lists.rules[r] = kept;
    if (st != 0) return st;
  }
  if (Word(value, CDV_FLAGS) & SF_AUXILIARY) {
    // An auxiliary class neither derives from Top nor offers its optional
    // 196; either removal failing leaves the class as it stands. The rewrite
    // below must not bring them back from the lists read before.
    const uint32_t top = KnownNickID(kTopNickname);
    const uint32_t optional = KnownNickID(kAuxiliaryDropsOptional);
    if (RemoveIDFromRule(classID, RULE_SUPER_CLASSES, top) < 0 ||
        RemoveIDFromRule(classID, RULE_OPTIONAL, optional) < 0)
      return 0;
    for (auto [rule, id] : {std::pair{RULE_SUPER_CLASSES, top}, std::pair{RULE_OPTIONAL, optional}})
      if (lists.rules[rule] != nullptr) RemoveIDFromList(id, lists.rules[rule]);
  }
  // The removals for an auxiliary class were made directly in its stored rules, so they alone call
  // for no rewrite.
  if (!dropped) return 0;
  NBEntryH entry;
  ClrLock();
  if ((st = SetLockExclusive()) != 0) {
    // The shared lock is asked for again here too, since the caller goes on under it after an
    // error.
    SetLock();
    return st;
  }
  st = entry.use(classID);
  if (st == 0) {
    st = RewriteClass(entry, value, lists);
  } else {
    AbortTransaction();
  }
  int cleared = ClrLock();
  // The caller gets its shared lock back, and an error from the rewrite takes precedence over one
  // from clearing the lock.
  SetLock();
  return st != 0 ? st : cleared;
}

}  // namespace mendkit
