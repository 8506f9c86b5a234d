// The external reference check: a filtered walk of the local store over the
// external references and the entries that carry obituaries.
#include "extrefs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/iterator.h"
#include "agentaccess/namebase.h"
#include "dirclient/servers.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "partitionops.h"
#include "replicacheck.h"
#include "tool.h"
#include "tree/tkc.h"

namespace mendkit {

// Indexed by obituary type 0 to 13; the last slot serves every higher type, which is why 647 comes
// after 648.
const unsigned ObtName[15] = {636, 637, 638, 639, 640, 641, 642, 643,
                              644, 645, 646, 1430, 1431, 648, 647};

unsigned ObituaryTypeMessage(uint32_t type) {
  constexpr uint32_t kLastNamed = 13;
  // Clamping keeps the index inside the table: type 13 gives slot 13, message 648, while type 20
  // is cut to slot 14, message 647.
  return ObtName[std::min(type, kLastNamed + 1)];
}

namespace {

constexpr unsigned kMsgXrefError = 649;
constexpr unsigned kMsgObituary = 650;
constexpr unsigned kMsgObituaryValue = 651;
constexpr unsigned kMsgNotified = 652;
constexpr unsigned kMsgOkToPurge = 653;
constexpr unsigned kMsgPurgeable = 654;
constexpr unsigned kMsgUnprocessed = 655;
constexpr unsigned kMsgBacklink = 656;
constexpr unsigned kMsgMoveTree = 657;
constexpr unsigned kMsgMoveObit = 658;
constexpr unsigned kMsgObitRDN = 659;
constexpr unsigned kMsgXrefsChecked = 661;
constexpr unsigned kMsgUsedBy = 1432;
constexpr unsigned kMsgObitTotals = 1553;

constexpr uint16_t kObitNotified = 0x1;
constexpr uint16_t kObitOkToPurge = 0x2;
constexpr uint16_t kObitPurgeable = 0x4;
constexpr uint16_t kObitStates = kObitNotified | kObitOkToPurge | kObitPurgeable;
// Byte offsets, within an obituary value, of the 32-bit words that some types carry; the RDN types
// have their text starting at the first of them.
constexpr size_t kWord16 = 16;
constexpr size_t kWord20 = 20;
constexpr size_t kWord24 = 24;
constexpr uint16_t kSkippedReplica = 0xFFFC;
constexpr uint32_t kResolveMode = 4;
constexpr unsigned kValueKind = 8;
// Room for 256 units and the terminating zero.
constexpr unsigned kRDNTextUnits = 257;

// One token of the store filter.
struct FilterToken {
  // The kind decides how number is read: as an operator code, as an index that getSystemID turns
  // into an attribute ID, or as a constant to compare with. For the Obituary attribute it is
  // unused, since that ID is looked up when the filter is built.
  enum Kind : uint8_t { kOperator, kSystemItem, kValue, kObituaryAttribute } kind;
  uint32_t number;
};
// (partition 2 AND present AND class not the virtual root's) OR an Obituary.
constexpr FilterToken kExtRefFilter[] = {
    {FilterToken::kOperator, 23},   {FilterToken::kOperator, 23},
    {FilterToken::kSystemItem, 1},  {FilterToken::kOperator, 4},
    {FilterToken::kValue, 2},       {FilterToken::kOperator, 24},
    {FilterToken::kOperator, 1},    {FilterToken::kOperator, 23},
    {FilterToken::kOperator, 23},   {FilterToken::kSystemItem, 4},
    {FilterToken::kOperator, 14},   {FilterToken::kValue, 1},
    {FilterToken::kOperator, 24},   {FilterToken::kOperator, 4},
    {FilterToken::kValue, 1},       {FilterToken::kOperator, 24},
    {FilterToken::kOperator, 1},    {FilterToken::kOperator, 23},
    {FilterToken::kSystemItem, 6},  {FilterToken::kOperator, 9},
    {FilterToken::kValue, kReservedClassB}, {FilterToken::kOperator, 24},
    {FilterToken::kOperator, 24},   {FilterToken::kOperator, 2},
    {FilterToken::kOperator, 23},   {FilterToken::kObituaryAttribute, 0},
    {FilterToken::kOperator, 24},
};

// Feeds the tokens in table order, which is the order of the expression, so moving an entry
// changes the filter's meaning. The first token refused ends the work, and its status goes to the
// caller.
int GiveFilter(SMIteratorHandle& it) {
  for (const FilterToken& token : kExtRefFilter) {
    uint32_t value = token.number;
    int st = 0;
    switch (token.kind) {
      case FilterToken::kOperator:
        st = it.addOperator(static_cast<SMOpTypes>(token.number));
        break;
      case FilterToken::kSystemItem:
        st = it.addAttrID(TheDIB.getSystemID(token.number), 0, 0, 0);
        break;
      case FilterToken::kValue:
        st = it.addValue(kValueKind, &value, sizeof value);
        break;
      case FilterToken::kObituaryAttribute:
        st = it.addAttrID(FNNID(kNickObituary), 0, 0, 0);
        break;
    }
    if (st != 0) return st;
  }
  return 0;
}

// Copies the bytes because the offset need not be aligned for a 32-bit read. The caller must have
// checked that four bytes exist at that offset.
uint32_t WordAt(const uint8_t* data, size_t at) {
  uint32_t word = 0;
  std::memcpy(&word, data + at, sizeof word);
  return word;
}

// The lines of an obituary's type-specific data, when the value holds it.
void PublishObituaryData(uint16_t type, const uint8_t* data, unsigned long size) {
  uint16_t dn[kDNUnits] = {0};
  // Tells whether the words at 16, 20 and 24 are all present, which takes 28 bytes; the next line
  // needs only the word at 16, so 20 bytes. A value of 24 bytes passes the second test but not the
  // first, and a backlink of that size gets no detail line.
  const bool three = size >= kWord24 + sizeof(uint32_t);
  const bool one = size >= kWord16 + sizeof(uint32_t);
  switch (type) {
    case kObitBacklink:
      if (three) {
        kelPublish(kMsgBacklink, "dmddU", WordAt(data, kWord16), ObituaryTypeMessage(type),
                   WordAt(data, kWord20), WordAt(data, kWord24),
                   EntryIdDN(WordAt(data, kWord24), dn));
      }
      break;
    case kObitMoveTree:
    case kObitMoved:
      if (one) {
        kelPublish(type == kObitMoved ? kMsgMoveObit : kMsgMoveTree, "dU", WordAt(data, kWord16),
                   EntryIdDN(WordAt(data, kWord16), dn));
      }
      break;
    case kObitUsedBy:
      if (three) {
        kelPublish(kMsgUsedBy, "dddU", WordAt(data, kWord16), WordAt(data, kWord20),
                   WordAt(data, kWord24), EntryIdDN(WordAt(data, kWord24), dn));
      }
      break;
    case kObitOldRDN:
    case kObitNewRDN:
    case kObitTreeOldRDN:
    case kObitTreeNewRDN: {
      uint16_t rdn[kRDNTextUnits] = {0};
      // Counts whole 16-bit units after the first 16 bytes: a value of 30 bytes gives 7, and an
      // odd last byte is dropped. The limit of 256 leaves the final zero of the cleared buffer in
      // place, so the name is always terminated.
      const size_t units = std::min<size_t>((size > kWord16 ? size - kWord16 : 0) / 2,
                                            kRDNTextUnits - 1);
      std::memcpy(rdn, data + kWord16, units * sizeof(uint16_t));
      kelPublish(kMsgObitRDN, "U", rdn);
      break;
    }
    default:
      break;
  }
}

// Every obituary of the entry reported and counted; the entry's use error.
int ReportObituaries(uint32_t id, obitCount* counters) {
  NBEntryH entry;
  if (int st = entry.use(id)) return st;
  uint16_t dn[kDNUnits] = {0};
  EntryIdDN(id, dn);
  NBValueH value;
  for (int st = entry.getAttribute(&value, FNNID(kNickObituary)); st == 0; st = value.next()) {
    // Type and flags take two bytes each, so a value shorter than four bytes is skipped and not
    // counted.
    const unsigned long size = value.size();
    const auto* data = size >= sizeof(uint32_t) ? static_cast<const uint8_t*>(value.data(size))
                                                : nullptr;
    if (data == nullptr) continue;
    uint16_t type = 0;
    uint16_t flags = 0;
    std::memcpy(&type, data, sizeof type);
    std::memcpy(&flags, data + sizeof type, sizeof flags);
    ++counters->total;
    const TIMESTAMP cts = value.cts();
    const std::string created = GetSyncTime(cts.seconds);
    // The running total doubles as the obituary's number in the report. It continues from entry to
    // entry, because all entries share the same counters.
    kelPublish(kMsgObituary, "ddUsdd", static_cast<int>(counters->total), id, dn,
               created.c_str(), cts.replicaNum, cts.eventID);
    const TIMESTAMP* mts = value.timeStamp();
    // A value without a modification stamp is reported with zeros.
    const TIMESTAMP modified = mts != nullptr ? *mts : TIMESTAMP{0, 0, 0};
    kelPublish(kMsgObituaryValue, "sdddmd", GetSyncTime(modified.seconds), modified.replicaNum,
               modified.eventID, type, ObituaryTypeMessage(type), flags);
    // The three states are tested separately, so one obituary can add to several counters: flags
    // 0x3 count as both notified and ok to purge. Only an obituary with none of the three is
    // unprocessed, so the counters can add up to more than the total.
    if (flags & kObitNotified) {
      ++counters->notified;
      kelPublish(kMsgNotified, "");
    }
    if (flags & kObitOkToPurge) {
      ++counters->okToPurge;
      kelPublish(kMsgOkToPurge, "");
    }
    if (flags & kObitPurgeable) {
      ++counters->purgeable;
      kelPublish(kMsgPurgeable, "");
    }
    if ((flags & kObitStates) == 0) {
      ++counters->unprocessed;
      kelPublish(kMsgUnprocessed, "");
    }
    PublishObituaryData(type, data, size);
  }
  return 0;
}

}  // namespace

// Sets up and authenticates a context before taking the lock, then walks the filtered entries.
// Entries in the external reference partition are resolved through other servers, and every entry
// not skipped has its obituaries reported. The counters are added to and not reset, so the caller
// must pass them zeroed.
int RepairExtRefCode(unsigned long* externalReferences, obitCount* counters) {
  *externalReferences = 0;
  // Preset so that the failure path can tell whether a context was created and has to be freed.
  int32_t context = TKC_NO_CONTEXT;
  int st = CIA->createLocalContext(&context);
  // The names the store builds are relative to no base.
  if (st == 0) st = TKCSetContextBaseDN(context, nullptr, nullptr);
  if (st == 0) st = TKCAuthenticateConnection(context);
  if (st != 0) {
    if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
    return st;
  }
  st = SetLock();
  // Stays null when the lock was not obtained. The failed status then keeps the filter and the
  // loop from using it, and deleting a null pointer at the end does nothing.
  SMIteratorHandle* it = st == 0 ? new (std::nothrow) SMIteratorHandle() : nullptr;
  if (st == 0 && it == nullptr) st = DS_ERR_NO_MEMORY;
  if (st == 0) st = GiveFilter(*it);
  NBEntryH entry;
  while (st == 0 && !xcheckQuit()) {
    st = it->next(&entry, 0, nullptr);
    if (st != 0) break;
    if (entry.cts().replicaNum == kSkippedReplica) continue;
    // The ID is kept in a local, so the error report and the obituary report after the lock has
    // been given up and taken again do not depend on the entry handle.
    const uint32_t id = entry.id();
    if (entry.partitionID() == kExtrefPartition) {
      // The resolution asks other servers: no lock is held across it.
      ClrLock();
      const int resolved = GlobalResolveEntry(context, kResolveMode, id);
      st = SetLock();
      if (st != 0) break;
      if (resolved != 0) {
        uint16_t dn[kDNUnits] = {0};
        IncrementTotalErrors(1);
        kelPublish(kMsgXrefError, "ddU", resolved, id, EntryIdDN(id, dn));
      }
      // No holder of the entry reached: that reference is left unchecked,
      // and the run ends with the code. An entry its holders lack (-601)
      // is what the check is for: reported, not undone.
      if (resolved == TREE_ERR_UNREACHABLE) NoteServerUndone(resolved);
      // Counts each reference whose resolution was tried and after which the lock was regained,
      // including those that failed to resolve.
      ++*externalReferences;
    }
    st = ReportObituaries(id, counters);
  }
  // A quit takes precedence over any status the walk ended with. Running out of entries is the
  // normal end and becomes 0; other codes are returned as they are.
  if (xcheckQuit()) {
    st = kErrCancelled;
  } else if (st == CIA_ERR_NO_MORE_ENTRIES) {
    st = 0;
  }
  ClrLock();
  delete it;
  TKCFreeContext(context);
  return st;
}

int mnlDoCheckExtRefs(THLSData&, RunNames&) {
  unsigned long externalReferences = 0;
  obitCount counters{};
  const int st = RepairExtRefCode(&externalReferences, &counters);
  // Both summary lines are published even when the check failed or was cancelled, and then show
  // what was counted up to that point. If the context could not be set up, all the numbers are 0.
  kelPublish(kMsgXrefsChecked, "d", static_cast<int>(externalReferences));
  kelPublish(kMsgObitTotals, "ddddd", static_cast<int>(counters.total),
             static_cast<int>(counters.unprocessed), static_cast<int>(counters.purgeable),
             static_cast<int>(counters.okToPurge), static_cast<int>(counters.notified));
  return st;
}

}  // namespace mendkit
