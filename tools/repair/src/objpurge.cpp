// The purge-and-report routine of the object checks and the lock switch
// every repair write of them goes through.
#include <iterator>

#include "agentaccess/discipline.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "schemacheck.h"
#include "access.h"
#include "tool.h"
#include "valhandle.h"

namespace mendkit {

namespace {

constexpr unsigned kPurgeMsgAttribute = 1187;
constexpr unsigned kPurgeMsgFlags = 1204;
constexpr unsigned kPurgeMsgOther = 1238;
// The code's range picks the action in ErrorPurgeAttr: below 100 one value is purged, from 100 to
// 399 the error is only reported, and from 400 up the value and those after it are purged. So 14
// purges one value, 240 purges nothing and 600 starts a run.
constexpr int kReportFrom = 100;
constexpr int kPurgeAttributeFrom = 400;

// What a message of the table is filled with.
enum class Args {
  kNone,
  kArgument,          // %x[1] or %d[1]: the argument
  kArgumentAndFlags,  // the argument, the value's flags
  kArgumentAndSize,   // the argument, the value's size
  kIDAndName,         // the argument as an entry ID, its dotted name
  kObjectAndFlags,    // 1181 for the entry, then 1204 with the argument and the flags
};

struct PurgeRow {
  int code;
  unsigned message;
  unsigned second;  // a second message without arguments, or 0
  Args args;
};

// A code missing here still acts by its range; only its message falls back to kPurgeMsgOther. Row
// 10 publishes 1233 and then 1234, both without arguments.
constexpr PurgeRow kPurgeRows[] = {
    {2, 1229, 0, Args::kNone},
    {3, 1230, 0, Args::kArgument},
    {4, 1231, 0, Args::kArgument},
    {8, 1232, 0, Args::kNone},
    {10, 1233, 1234, Args::kNone},
    {12, 1235, 0, Args::kArgument},
    {14, 1236, 0, Args::kArgument},
    {16, 1237, 0, Args::kNone},
    {100, 1222, 0, Args::kArgument},
    {120, 1223, 0, Args::kNone},
    {180, 1224, 0, Args::kArgumentAndFlags},
    {200, 1225, 0, Args::kArgumentAndSize},
    {210, 1226, 0, Args::kArgument},
    {220, 1227, 0, Args::kIDAndName},
    {230, 1228, 0, Args::kNone},
    {240, kMsgObjectDN, kPurgeMsgFlags, Args::kObjectAndFlags},
    {500, 1219, 0, Args::kNone},
    {600, 1220, 0, Args::kArgument},
    {700, 1221, 0, Args::kNone},
};

const PurgeRow* RowOf(int code) {
  for (const PurgeRow& row : kPurgeRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

void PublishAttribute(uint32_t attribute, const TIMESTAMP& cts) {
  uint16_t name[kSchemaNameUnits] = {0};
  DefinitionName(attribute, name);
  kelPublish(kPurgeMsgAttribute, "dU", static_cast<int>(cts.seconds), name);
}

void Report(const PurgeRow* row, NBEntryH& entry, NBValueH& value, unsigned argument) {
  const unsigned message = row != nullptr ? row->message : kPurgeMsgOther;
  const int arg = static_cast<int>(argument);
  switch (row != nullptr ? row->args : Args::kNone) {
    case Args::kNone:
      kelPublish(message, "");
      break;
    case Args::kArgument:
      kelPublish(message, "d", arg);
      break;
    case Args::kArgumentAndFlags:
      kelPublish(message, "dd", arg, static_cast<int>(value.flags()));
      break;
    case Args::kArgumentAndSize:
      kelPublish(message, "dd", arg, static_cast<int>(value.size()));
      break;
    case Args::kIDAndName: {
      uint16_t dn[kDNUnits] = {0};
      kelPublish(message, "dU", arg, EntryIdDN(argument, dn));
      break;
    }
    // This case returns instead of breaking because its second message takes arguments; the shared
    // line below would publish it again without them.
    case Args::kObjectAndFlags:
      PublishObjectDN(entry.id());
      kelPublish(row->second, "dd", arg, static_cast<int>(value.flags()));
      return;
  }
  if (row != nullptr && row->second != 0) kelPublish(row->second, "");
}

// Purges the value and the later values of its attribute; an "Obituary"
// value stops the run unless Killer3 is set. A cancel keeps what was purged
// (*cancelled set).
int PurgeFromHere(NBValueH& value, bool* cancelled) {
  const uint32_t obituary = NickToID(kNickObituary);
  const bool killer3 = kelCheckThreadFlag(kAdvKiller3) == 1;
  while (true) {
    if (xcheckQuit()) {
      *cancelled = true;
      // The result is 0 so that WriteExclusive does not abort the transaction; ErrorPurgeAttr
      // turns the flag into kErrCancelled once the write has ended.
      return 0;
    }
    const uint32_t attribute = value.attrID();
    if (attribute == obituary && !killer3) return 0;
    // The time stamp, the entry ID and the next position are taken while the value still exists,
    // since the messages and the loop need them after the purge.
    const TIMESTAMP cts = value.cts();
    const uint32_t entryID = value.entryID();
    NBValueH next(value);
    const int moved = next.next();
    if (int st = value.purge()) return st;
    PublishAttribute(attribute, cts);
    PublishObjectDN(entryID);
    if (moved == CIA_ERR_NO_MORE_VALUES || moved == CIA_ERR_NO_SUCH_VALUE) {
      Repaired = 1;
      return 0;
    }
    // Any other failure to move on goes back as an error, so WriteExclusive aborts the
    // transaction, including the purges already made in this run.
    if (moved != 0) return moved;
    value = next;
  }
}

}  // namespace

// Gives up the caller's lock, runs the write under the exclusive one, then asks for the earlier
// level again: 1 shared, 2 exclusive, 0 none. The store can change while no lock is held, so a
// write must find its entry and value anew, as WriteValue does.
int WriteExclusive(const std::function<int()>& write) {
  const int level = GetLock();
  ClrLock();
  int st = SetLockExclusive();
  if (st == 0) {
    st = write();
    if (st != 0) AbortTransaction();
    const int end = ClrLock();
    // An error of the write itself outranks one from ending the lock.
    if (st == 0) st = end;
  }
  if (level == 1) {
    SetLock();
  } else if (level == 2) {
    SetLockExclusive();
  }
  return st;
}

// The buffer needs room for kSchemaNameUnits. A failed lookup leaves an empty name, so a message
// can still be published.
const uint16_t* DefinitionName(uint32_t id, uint16_t* name) {
  SchemaH def;
  if (def.use(id) != 0 || def.getName(name) != 0) name[0] = 0;
  return name;
}

void PublishObjectDN(uint32_t id) {
  uint16_t dn[kDNUnits] = {0};
  kelPublish(kMsgObjectDN, "dU", static_cast<int>(id), EntryIdDN(id, dn));
}

// Carries the position across the lock change as a saved handle and reopens entry and value from
// it inside the write. If that fails, the change is not run and the error aborts the transaction.
int WriteValue(const VALHANDLE& saved, const std::function<int(NBEntryH&, NBValueH&)>& change) {
  return WriteExclusive([&] {
    NBEntryH entry;
    NBValueH value;
    const int st = RestoreSMIValueH(&entry, &value, saved);
    return st != 0 ? st : change(entry, value);
  });
}

unsigned PurgeMessage(int code) {
  const PurgeRow* row = RowOf(code);
  return row != nullptr ? row->message : kPurgeMsgOther;
}

int ErrorPurgeAttr(NBEntryH& entry, NBValueH& value, int code, unsigned argument) {
  const PurgeRow* row = RowOf(code);
  IncrementTotalErrors(1);
  Report(row, entry, value, argument);
  if (code >= kReportFrom && code < kPurgeAttributeFrom) {
    Repaired = 1;
    return 0;
  }
  // The saved copy also supplies the attribute, time stamp and entry ID for the messages after the
  // purge.
  VALHANDLE saved{};
  SaveSMIValueH(value, &saved);
  int st = 0;
  if (code < kReportFrom) {
    st = WriteValue(saved, [](NBEntryH&, NBValueH& found) { return found.purge(); });
    if (st == 0) {
      PublishAttribute(saved.attrID, saved.cts);
      PublishObjectDN(saved.entryID);
      Repaired = 1;
    }
  } else {
    bool cancelled = false;
    st = WriteValue(saved, [&](NBEntryH&, NBValueH& found) { return PurgeFromHere(found, &cancelled); });
    if (st == 0 && cancelled) st = kErrCancelled;
  }
  // WriteExclusive leaves no lock when the caller came without one; here the shared lock is taken,
  // so both purge paths ask for a lock before returning.
  if (GetLock() == 0) SetLock();
  return st;
}

}  // namespace mendkit
