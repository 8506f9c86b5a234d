/*
 * Notes a value's entry, attribute and creation stamp, then selects that entry again and looks the
 * value up; a zero in any saved part is refused first.
 */
#include "valhandle.h"

#include "tree/codes.h"

namespace mendkit {

void SaveSMIValueH(NBValueH& value, VALHANDLE* out) {
  out->entryID = value.entryID();
  out->attrID = value.attrID();
  out->cts = value.cts();
}

int RestoreSMIValueH(NBEntryH* entry, NBValueH* value, const VALHANDLE& saved) {
  if (saved.entryID == 0 || saved.attrID == 0 || saved.cts.seconds == 0) return DS_ERR_INVALID;
  int st = entry->use(saved.entryID);
  if (st == 0) st = entry->getAttribute(value, saved.attrID, saved.cts);
  return st;
}

}  // namespace mendkit
