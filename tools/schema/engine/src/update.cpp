// Applying the change tables, and the global schema update.
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "frame.h"

namespace {
using engine_detail::AtEnd;
using engine_detail::kNotFound;
using engine_detail::Progress;
using engine_detail::Quit;
using engine_detail::U;
using engine_detail::WriteTx;

// Walks the change tables and sends each row to the function that carries out its operation, then
// tells the agent if something changed. GlobalSchemaUpdate runs the attribute table before the
// class table, since class rows refer to attributes added there, and goes ahead only when the root
// replica check passes. Each row is its own write, so a failure or a quit stops the walk but
// leaves earlier rows in place.
constexpr int kNoRootReplica = -647;

// The entry's RDN under a shared lock.
int ReadRDN(unsigned id, unsigned short* rdn) {
  if (int st = SetLock()) return st;
  NBEntryH entry;
  int st = entry.use(id);
  if (st == 0) st = entry.rdn(rdn, kRDNUnits);
  ClrLock();
  return st;
}

// IDs go out as integers ('d'); the texts show them in hexadecimal (%X).
void ReportFailure(unsigned id, const unsigned short* rdn, int status) {
  // INSMode silences the report even when the hooks ask for progress; the status still reaches the
  // caller.
  if (!Progress() || INSMode) return;
  AccessXmit()(35, "dU", id, rdn);
  AccessXmit()(36, "d", status);
}

// A row's outcome: 1 (nothing to do) is success; a row changed the schema
// unless it was an add whose definition was already there.
bool SettleRow(int* r, bool add, unsigned id, int* changed) {
  if (*r == 1) {
    *r = 0;
    return false;
  }
  // An add that returns 0 but leaves the ID at 0 found its definition already there, so it does
  // not count as a change.
  if (*r != 0 || (add && id == 0)) return false;
  *changed = 1;
  return true;
}

}  // namespace

int ModifyAttributeDefs(const ATTRCHANGE* table, int* changed) {
  *changed = 0;
  int status = 0;
  unsigned previous = 0;
  for (const ATTRCHANGE* row = table; row->operation != kAttrEnd && status == 0 && !Quit();
       ++row) {
    unsigned id = 0;
    unsigned short rdn[kRDNUnits] = {0};
    if (row->kind != kRowAdd) {
      id = GetAttributeID(U(row->name), unsigned(row->nickname));
      // A definition this tree does not have is no error; the row is passed over and previous
      // keeps its value.
      if (id == kNotFound) continue;
      if (int st = ReadRDN(id, rdn)) return st;
    }
    int r = 0;
    switch (row->operation) {
      case kAttrSetFlags:
      case kAttrClearFlags:
        r = ChangeAttrFlags(id, row->field, row->value, row->operation);
        break;
      case kAttrSyntax:
        r = ChangeAttrSyntax(id, row->field, row->value, row->operation);
        break;
      case kAttrAdd:
        r = AddAttributeDefinition(*row, rdn, &id);
        break;
      case kAttrLimit:
      case kAttrLimit2:
        r = ChangeAttrLimits(row->field, row->value, id);
        break;
      case kAttrOID:
        r = CheckAndUpdateOID(0, row->oid, id);
        break;
      default:
        break;
    }
    // Turns a 1 into 0 before it becomes status, as otherwise a row with nothing to do would end
    // the loop.
    const bool rowChanged = SettleRow(&r, row->operation == kAttrAdd, id, changed);
    status = r;
    if (status) {
      ReportFailure(id, rdn, status);
    } else if (rowChanged && id != previous && Progress()) {
      // Consecutive rows for one attribute are reported once: if both houseIdentifier limits
      // change, the second row finds its ID in previous and stays silent.
      AccessXmit()(21, "dU", id, rdn);
    }
    previous = id;
  }
  // When quit is set, a nonzero quitStatus replaces the result; with a quitStatus of 0, a walk cut
  // short returns 0 like a full one.
  return AtEnd(status);
}

// Unlike the attribute walk this does not zero *changed, so that one flag can gather the outcome
// of both tables. A caller using it alone has to initialise the flag.
int ModifyClassDefinitions(const CLASSCHANGE* table, int* changed) {
  int status = 0;
  unsigned previous = 0;
  for (const CLASSCHANGE* row = table; row->operation != kClassEnd && status == 0 && !Quit();
       ++row) {
    unsigned memberID = 0;
    if (row->member) {
      memberID = GetRuleID(U(row->member), RULE_TYPE(row->rule), row->memberValue);
      if (memberID == kNotFound) continue;
    }
    unsigned classID = 0;
    unsigned short rdn[kRDNUnits] = {0};
    if (row->kind != kRowAdd) {
      classID = GetClassID(U(row->name), unsigned(row->nickname));
      if (classID == kNotFound) continue;
      if (int st = ReadRDN(classID, rdn)) return st;
    }
    int r = 0;
    switch (row->operation) {
      case kClassAddMember:
        r = AddIDToRule(classID, RULE_TYPE(row->rule), memberID);
        break;
      case kClassRemoveMember:
        r = RemoveIDFromRule(classID, RULE_TYPE(row->rule), memberID);
        break;
      case kClassSetFlags:
      case kClassClearFlags:
        r = ChangeClassFlags(classID, row->memberValue, row->operation);
        break;
      case kClassAdd:
        r = AddClassDefinition(*row, memberID, &classID);
        break;
      case kClassOID:
        r = CheckAndUpdateOID(1, row->oid, classID);
        break;
      default:
        break;
    }
    const bool rowChanged = SettleRow(&r, row->operation == kClassAdd, classID, changed);
    status = r;
    if (status) {
      ReportFailure(classID, rdn, status);
    } else if (rowChanged && classID != previous && Progress()) {
      // An added class has no RDN in the buffer yet, so it is read by the ID the add returned. A
      // failed read ends the walk.
      status = ReadRDN(classID, rdn);
      if (status == 0) AccessXmit()(22, "dU", classID, rdn);
    }
    previous = classID;
  }
  return AtEnd(status);
}

int NotifySchemaChanged() {
  WriteTx tx;
  int st = tx.begin();
  if (st) return st;
  st = tx.beforeWrite();
  if (st == 0) st = CIA->schemaChanged();
  return tx.finish(st);
}

extern "C" int GlobalSchemaUpdate() {
  int st = checkDatabaseOpen();
  if (st == 0) {
    SetBusy();
    int isRoot = 0;
    // Held for the replica check alone; the rows take exclusive locks of their own later.
    st = SetLock();
    if (st == 0) {
      st = IsRootReplica(&isRoot, 0);
      ClrLock();
    }
    if (st == 0 && !isRoot) {
      AccessXmit()(9, "");
      st = kNoRootReplica;
    }
    if (st == 0) {
      int changed = 0;
      st = ModifyAttributeDefs(attrTable, &changed);
      if (st) {
        AccessXmit()(23, "d", st);
      } else {
        st = ModifyClassDefinitions(cTable, &changed);
        if (st) AccessXmit()(24, "d", st);
      }
      // Rows written before a failure stand, so the agent hears of them.
      if (changed) {
        // An earlier failure keeps its place as the result; the notification's status counts only
        // after success.
        int notified = NotifySchemaChanged();
        if (st == 0) st = notified;
      }
    }
    ClrBusy();
  }
  if (st)
    AccessXmit()(36, "d", st);
  else
    AccessXmit()(156, "");
  return st;
}
