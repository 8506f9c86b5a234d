// Adding the attribute and class definitions of the add tables, and the
// rule lists and ACL templates of a new class.
#include <cstring>

#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "frame.h"
#include "tree/dsutil.h"
#include "tree/oid.h"
#include "tree/unitext.h"

namespace {
using engine_detail::AddsAllowed;
using engine_detail::AtEnd;
using engine_detail::kNotFound;
using engine_detail::Quit;
using engine_detail::U;
using engine_detail::WriteTx;

// A row nickname of -1 means find by name, and without a name nothing matches. Otherwise the
// nickname alone decides and the names are not compared.
bool Matches(int32_t rowNick, const char16_t* rowName, int32_t addNick, const char16_t* addName) {
  if (rowNick == -1) return rowName && DSunicmp(U(rowName), U(addName)) == 0;
  return rowNick == addNick;
}

template <class Row>
bool EndRow(const Row& r) {
  // Both halves are needed: an add row with nickname -1 and a real name can be found by that name
  // and must not end the table.
  return r.nickname == -1 && r.name[0] == 0;
}

// The RDN of a new definition; its lookup's status.
int NewRDN(unsigned id, unsigned short* rdnOut) {
  NBEntryH entry;
  int st = entry.use(id);
  if (st == 0 && rdnOut) st = entry.rdn(rdnOut, kRDNUnits);
  return st;
}

void FreeLists(unsigned int** lists) {
  for (int r = 0; r < CIA_RULE_COUNT; ++r) {
    DMFree(lists[r]);
    lists[r] = nullptr;
  }
}

}  // namespace

int AddAttributeDefinition(ATTRCHANGE row, unsigned short* rdnOut, unsigned int* idOut) {
  *idOut = 0;
  // Returns 0 with *idOut at 0, so status 0 alone does not show that a definition was added.
  if (!AddsAllowed()) return 0;
  const ATTRADD* add = nullptr;
  for (const ATTRADD* r = aAddTable; !EndRow(*r) && !Quit(); ++r)
    if (Matches(row.nickname, row.name, r->nickname, r->name)) {
      add = r;
      break;
    }
  if (!add) return AtEnd(0);

  WriteTx tx;
  // Once begin has succeeded, each return goes through tx.finish; a failed begin returns without
  // it.
  if (int st = tx.begin()) return st;
  uint32_t flags = add->flags;
  {
    SchemaH existing;
    if (existing.use(false, U(row.name)) == 0) {
      uint32_t have = existing.flags();
      // Present flags are kept: with 0x40 present and 0x1040 in the table, the write carries
      // 0x1040. With 0x1040 present and 0x40 in the table no bit is new, so finish gets 1 and
      // nothing is written.
      flags = have | add->flags;
      if (flags == have) return AtEnd(tx.finish(1));
    }
  }
  uint8_t oid[DS_OID_SIZE];
  if (int st = DSEncodeASN1oid(add->oid, oid)) return tx.finish(st);
  TIMESTAMP ts{};
  int st = tx.beforeWrite();
  if (st == 0) st = mnlGetSchemaSyncTimeStamps(1, &ts);
  if (st == 0)
    st = CreateAttributeDefinition(U(add->name), 5, flags, add->syntax, add->lower, add->upper,
                                   oid, -1, &ts, idOut);
  if (st) {
    *idOut = 0;
    return tx.finish(st);
  }
  st = NewRDN(*idOut, rdnOut);
  // The definition stands even when its name cannot be read back.
  int closed = tx.finish(0);
  // The error of the name lookup goes before that of the close; *idOut keeps the new ID in either
  // case.
  return AtEnd(st ? st : closed);
}

int RetrieveIDsFromRuleTable(const int32_t* ruleList, unsigned int** lists) {
  const int32_t* p = ruleList;
  // Sublists go by position and the outer ++p steps over each -1, so an empty one still needs its
  // own: 3 -1 -1 7 8 -1 -1 -1 gives rule 0 nickname 3 and rule 2 nicknames 7 and 8.
  for (int rule = 0; rule < CIA_RULE_COUNT; ++rule, ++p) {
    for (; *p != -1; ++p) {
      unsigned id = GetRuleID(nullptr, RULE_TYPE(rule), unsigned(*p));
      if (id == kNotFound) continue;
      // The lists built so far stay with the caller, which has to free them after a failure too.
      if (int st = AddIDToList(id, &lists[rule])) return st;
    }
  }
  return 0;
}

int RetrieveACLFromACLTable(const DSACL* templates, DSACL** list) {
  for (const DSACL* t = templates; t->trustee != 0xFFFFFFFFu; ++t) {
    DSACL copy = *t;
    // The template's attrID is a nickname, replaced in the copy by the agent's ID; a template
    // whose attribute is not found is left out.
    unsigned attr = GetAttributeID(nullptr, t->attrID);
    if (attr == 0 || attr == kNotFound) continue;
    copy.attrID = attr;
    if (IsACLInList(&copy, 1, *list)) continue;
    if (int st = AddACLToList(&copy, 1, list)) return st;
  }
  return 0;
}

int AddClassDefinition(CLASSCHANGE row, unsigned int, unsigned int* idOut) {
  *idOut = 0;
  if (!AddsAllowed()) return 0;
  const CLASSADD* add = nullptr;
  for (const CLASSADD* r = cAddTable; !EndRow(*r) && !Quit(); ++r)
    if (Matches(row.nickname, row.name, r->nickname, r->name)) {
      add = r;
      break;
    }
  if (!add) return AtEnd(0);

  // Null from the start, since FreeLists goes over every slot even when the first lookup fails.
  unsigned int* lists[CIA_RULE_COUNT] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  DSACL* acl = nullptr;
  int st = RetrieveIDsFromRuleTable(add->rules, lists);
  if (st == 0) st = RetrieveACLFromACLTable(add->acl, &acl);
  if (st) {
    FreeLists(lists);
    DMFree(acl);
    return st;
  }
  unsigned newID = 0;
  {
    WriteTx tx;
    st = tx.begin();
    if (st == 0) {
      uint32_t flags = add->flags;
      SchemaH existing;
      if (existing.use(true, U(row.name)) == 0) {
        uint32_t have = existing.flags();
        flags = have | add->flags;
        // Status 1 skips the steps below, while finish still closes the transaction; newID stays
        // 0.
        if (flags == have) st = 1;
      }
      uint8_t oid[DS_OID_SIZE];
      if (st == 0) st = DSEncodeASN1oid(add->oid, oid);
      TIMESTAMP ts{};
      if (st == 0) st = tx.beforeWrite();
      if (st == 0) st = mnlGetSchemaSyncTimeStamps(1, &ts);
      if (st == 0)
        st = CreateClassDefinition(U(add->name), 5, flags, lists, acl, oid, -1, &ts, &newID);
      if (st != 0 && st != 1) newID = 0;
      st = tx.finish(st);
    }
  }
  *idOut = newID;
  // Freed only after the transaction is closed, as the create call inside it is given both.
  FreeLists(lists);
  DMFree(acl);
  return AtEnd(st);
}
