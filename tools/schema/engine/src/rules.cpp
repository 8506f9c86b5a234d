// Adding a member to and removing one from a class rule: the class is
// written again through the agent's class-definition call with its five
// lists, its templates and its identifier.
#include <cstring>

#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "frame.h"
#include "tree/dsutil.h"

namespace {
using engine_detail::Progress;
using engine_detail::WriteTx;

// Changes one class rule by reading the whole class definition, editing the affected list in
// memory and defining the class again from the parts. Both entry points check their arguments and
// share ChangeRule, which runs inside one WriteTx. A status of 1 means the rule was already as
// wanted and nothing was written.
constexpr unsigned kNone = 0xFFFFFFFFu;
constexpr int kRewriteMode = 9;

int ChangeRule(unsigned classID, RULE_TYPE rule, unsigned memberID, bool add) {
  WriteTx tx;
  if (int st = tx.begin()) return st;
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(classID);
  if (st == 0) st = entry.getAttribute(&value);
  if (st) return tx.finish(st);
  st = schIsIDInRule(entry, rule, memberID);
  if (st < 0) return tx.finish(st);
  // Adding a present member (st 1) or removing an absent one (st 0) ends here.
  if ((st == 1) == add) return tx.finish(1);
  st = 0;
  const void* data = value.data(static_cast<unsigned long>(-1));
  if (!data) return tx.finish(ACCESS_ERR_VALUE_NO_DATA);
  // schIsIDInRule has checked the counts against the size.
  uint32_t head[CDV_TEMPLATES];
  std::memcpy(head, data, sizeof head);

  unsigned int* lists[CIA_RULE_COUNT] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  DSACL* acl = nullptr;
  for (int r = 0; st == 0 && r < CIA_RULE_COUNT; ++r)
    st = schAddRuleIDsToList(entry, RULE_TYPE(r), lists[r]);
  if (st == 0) {
    if (add) {
      st = AddIDToList(memberID, &lists[rule]);
      if (st == 0 && DebugSchema && Progress())
        AccessDebug()("AttrID: %X[1], was added to rule: %d[2]\r\n", "Xd", memberID, int(rule));
    } else {
      st = RemoveIDFromList(memberID, lists[rule]);
    }
  }
  for (uint32_t t = 0; st == 0 && t < head[CDV_TEMPLATE_COUNT]; ++t) {
    DSACL tmpl;
    // Templates are three words long and follow the head, so template 2 starts six words after
    // CDV_TEMPLATES.
    std::memcpy(&tmpl, static_cast<const uint8_t*>(data) + 4 * (CDV_TEMPLATES + 3 * t),
                sizeof tmpl);
    st = AddACLToList(&tmpl, 0, &acl);
  }
  unsigned short rdn[kRDNUnits] = {0};
  if (st == 0) st = entry.rdn(rdn, kRDNUnits);
  TIMESTAMP ts{};
  unsigned newID = 0;
  if (st == 0) st = tx.beforeWrite();
  if (st == 0) st = mnlGetSchemaSyncTimeStamps(1, &ts);
  if (st == 0) {
    unsigned char oid[kOIDBytes];
    std::memcpy(oid, data, sizeof oid);
    int nickname = int(entry.subordinateCount());
    // Identifier, flags and nickname are handed back as read, so that the rule is the one thing
    // that differs.
    st = CreateClassDefinition(rdn, kRewriteMode, head[CDV_FLAGS], lists, acl, oid, nickname, &ts,
                               &newID);
  }
  const bool repointLate = CurrentEngineHooks().repointAfterWrite;
  // A removal also has to find the rewritten class under newID, either here inside the write or
  // after finish, as the hooks choose.
  if (st == 0 && !add && !repointLate) st = entry.use(newID);
  // Reached on failure too, because the steps above skip on an error instead of returning.
  for (auto*& l : lists) DMFree(l);
  DMFree(acl);
  st = tx.finish(st);
  if (st == 0 && !add && repointLate) {
    // The transactions are closed; the lookup reads under a lock of its own.
    st = SetLock();
    if (st == 0) {
      st = entry.use(newID);
      ClrLock();
    }
  }
  return st;
}

}  // namespace

int AddIDToRule(unsigned int classID, RULE_TYPE rule, unsigned int memberID) {
  // kNone equals the kNotFound of the lookups, so a failed lookup passed on unchecked is refused.
  if (unsigned(rule) > RULE_OPTIONAL || memberID == kNone || classID == kNone)
    return ACCESS_ERR_BAD_ARGUMENT;
  return ChangeRule(classID, rule, memberID, true);
}

int RemoveIDFromRule(unsigned int classID, RULE_TYPE rule, unsigned int memberID) {
  if (unsigned(rule) > RULE_OPTIONAL) return ACCESS_ERR_BAD_ARGUMENT;
  return ChangeRule(classID, rule, memberID, false);
}
