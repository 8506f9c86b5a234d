/*
 * Packs a repair's options, operator and error total into a row of words and stores them as one
 * attribute value in the local database. WriteMNLStatus collects the words from the option globals
 * and the worker's block, then calls WriteStatus under the exclusive lock. WriteStatus thins the
 * history, writes the words in wire form and inserts the value with a fresh timestamp. The first
 * packed word links writing and purging: its valid bit decides which older values are kept.
 */
#include "status.h"

#include <cstring>
#include <string>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "handlers.h"
#include "localrepair.h"
#include "nicknames.h"
#include "tool.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/wire.h"

namespace mendkit {

namespace {

constexpr unsigned kHistoryLimit = 20;
// Of 20 valid values 5 stay, and the new record makes 6.
constexpr unsigned kHistoryCut = 15;
constexpr unsigned kValueFlags = 8;
constexpr size_t kOperatorBytes = 769;

// The operator's name in UTF-8, cut at the buffer's end.
void OperatorUtf8(const uint16_t* units, char* out, size_t size) {
  std::string text;
  for (size_t i = 0; units != nullptr && units[i] != 0; ++i) {
    uint32_t c = units[i];
    // A high surrogate followed by a low one becomes one character: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600. Looking one unit ahead stays inside the text because the
    // terminator is there at the latest.
    if (c >= 0xD800 && c < 0xDC00 && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | c >> 12);
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | c >> 18);
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // One byte is kept for the terminator; `size` must be at least 1, since 0 would wrap around.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

uint32_t FirstWord(NBValueH& value) {
  const unsigned char* d = static_cast<const unsigned char*>(value.data(4));
  // A value too short to hold the word reads as 0, lacks the valid bit and is therefore purged.
  // The bytes are taken lowest first: 01 00 00 00 is 1.
  if (d == nullptr || value.size() < 4) return 0;
  return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
         static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24;
}

// Purges invalid values, then the first 15 values when 20 or more valid
// ones remain. A failed purge aborts the transaction.
int PurgeHistory(NBEntryH& entry, uint32_t attribute) {
  unsigned valid = 0;
  {
    NBValueH value;
    int st = entry.getAttribute(&value, attribute);
    // An entry without the attribute has an empty history, which is no error.
    if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) return 0;
    while (st == 0) {
      // A copy steps to the next value before this one may be purged, because the walk cannot go
      // on from a purged value.
      NBValueH following(value);
      int next = following.next();
      if ((FirstWord(value) & kStatusValid) != 0) {
        ++valid;
      } else if (int purged = value.purge(); purged != 0) {
        AbortTransaction();
        return purged;
      }
      value = following;
      st = next;
    }
  }
  // 19 valid values are left alone; the twentieth triggers the cut.
  if (valid < kHistoryLimit) return 0;
  NBValueH value;
  int st = entry.getAttribute(&value, attribute);
  // Starts again from the first value; the pass above has removed the invalid ones, so those
  // counted here are valid.
  for (unsigned n = 0; st == 0 && n < kHistoryCut; ++n) {
    NBValueH following(value);
    int next = following.next();
    if (int purged = value.purge(); purged != 0) {
      AbortTransaction();
      return purged;
    }
    value = following;
    st = next;
  }
  return 0;
}

}  // namespace

uint32_t StatusAttribute() {
  // Version 98 still uses the fixed attribute ID; from 99 on the attribute is found by its
  // nickname.
  return RegisteredCIAVersion > 98 ? NNID(kStatusNickname) : kStatusAttributeOld;
}

// The caller holds the exclusive lock. Errors up to the purge return directly, as PurgeHistory
// aborts the transaction itself; later ones reach the common exit, which aborts and frees the
// buffer.
int WriteStatus(uint32_t mode, uint32_t attribute, const MNLSTATUSBLOCK* record) {
  if (record == nullptr) return 0;
  uint32_t server = NickToID(kNickPseudoServer);
  if (server == kNoID) return DS_ERR_NO_SUCH_ENTRY;
  NBEntryH entry;
  int st = entry.use(server);
  if (st != 0) return st;
  st = PurgeHistory(entry, attribute);
  if (st != 0) return st;
  char* buffer = static_cast<char*>(DMAlloc(kStatusValueBytes));
  if (buffer == nullptr) return DS_ERR_NO_MEMORY;
  char* cursor = buffer;
  char* end = buffer + kStatusValueBytes;
  WNPutInt32(&cursor, record->words[0]);
  // Without this bit the value consists of the first word alone.
  if ((mode & 0x2) != 0) {
    WNPutInt32(&cursor, record->words[1] & ~0x2u);
    for (unsigned i = 2; i < kStatusWords; ++i) WNPutInt32(&cursor, record->words[i]);
    static const uint16_t kEmpty[1] = {0};
    st = WPutString(&cursor, end, record->text != nullptr ? record->text : kEmpty);
    if (st == 0) st = WPutAlign32(&cursor, end, buffer);
    if (st == 0) st = WPutAlign32(&cursor, end, buffer);
    if (st == 0) {
      // With no operator known an empty field is written in place of the name, so the field is
      // present either way.
      if (record->words[6] == kNoID) {
        st = WPutData(&cursor, end, 0, nullptr);
      } else {
        st = CIA->writePacketName(1, &cursor, end, record->words[6]);
      }
    }
  }
  if (st == 0) st = entry.use(server);
  TIMESTAMP stamp{};
  if (st == 0) st = mnlGetTimeStamps(1, entry.partitionID(), server, &stamp);
  if (st == 0) {
    NBValueH value;
    st = entry.insertAttributeValue(attribute, kValueFlags, &stamp,
                                    static_cast<unsigned long>(cursor - buffer), buffer, &value);
    // A run that ended in the same second as the last one, with the same
    // outcome, finds its record there already.
    if (st == DS_ERR_ALREADY_EXISTS) st = 0;
  }
  if (st != 0 && st != CIA_ERR_NO_MORE_VALUES && st != CIA_ERR_NO_SUCH_VALUE) AbortTransaction();
  DMFree(buffer);
  // The two "no value" codes count as success here, just as they skip the abort above.
  return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE ? 0 : st;
}

int WriteMNLStatus(uint32_t mode, uint32_t word4, uint32_t, uint32_t limit, uint32_t modeBits) {
  THLSData* block = WorkerBlock();
  uint32_t operatorID = kNoID;
  if (block != nullptr) {
    char name[kOperatorBytes];
    OperatorUtf8(block->operatorName, name, sizeof name);
    // Any failure to resolve the name sets kNoID again, so nothing the lookup may have left behind
    // is recorded.
    if (name[0] == '\0' || mnlGetIDFromDN(name, &operatorID) != 0) operatorID = kNoID;
  }
  if (TheDIB.state() == 0) return DS_ERR_DATABASE_CLOSED;
  if (limit > 99) return 0;
  MNLSTATUSBLOCK record;
  std::memset(&record, 0, sizeof record);
  uint32_t* w = record.words;
  // With no mode bits the record describes the option globals; otherwise words 5, 7 and 9 stay 0
  // and the mode bits fill the words from 8 on.
  bool plain = modeBits == 0;
  w[0] = kStatusValid;
  w[2] = TMTime();
  w[3] = kNoID;
  w[4] = word4;
  if (plain) {
    // One bit for each option: the structure and index checks together give 0x20 | 0x40 = 0x60.
    w[5] = (DBStructCheck ? 0x20u : 0) | (DBIndexCheck ? 0x40u : 0) | (UseTempDIB ? 0x8u : 0) |
           (KeepOldDIB ? 0x10u : 0) | (ReclaimSpace ? 0x100u : 0) | (RebuildReq ? 0x200u : 0) |
           (RebuildOpSchema ? 0x800u : 0) | (RepairLocalReplicas ? 0x1000u : 0) |
           (CheckMailAndStream ? 0x2000u : 0);
  }
  w[6] = operatorID;
  w[7] = plain ? (unattendedMode ? kNoID : 2u) : 0u;
  // Each of these words keeps its bit in place rather than as 0 or 1: mode bits 0x30000 give
  // 0x10000 here and 0x20000 in word 10.
  w[8] = modeBits & 0x10000u;
  w[9] = plain ? kNoID : 0u;
  w[10] = modeBits & 0x20000u;
  w[11] = modeBits & 0x200000u;
  w[12] = modeBits & 0x800000u;
  w[13] = modeBits & 0x400000u;
  w[14] = modeBits & 0x1000000u;
  w[15] = modeBits & 0x2000000u;
  w[16] = kNoID;
  uint32_t advanced = AdvancedOptions();
  // When both options are set, the first one tested wins.
  w[17] = (advanced & kAdvKiller2) != 0 ? 0x100000u
          : (advanced & kAdvKiller3) != 0 ? 0x200000u
                                          : 0u;
  w[18] = unattendedMode ? 1u : kNoID;
  w[19] = static_cast<uint32_t>(TotalErrors());
  w[20] = modeBits & 0x4000000u;
  w[21] = modeBits & 0x8000000u;
  // The record is complete by now, so only the purge and the insert run under the exclusive lock.
  int st = SetLockExclusive();
  if (st != 0) return st;
  st = WriteStatus(mode, StatusAttribute(), &record);
  ClrLock();
  return st;
}

}  // namespace mendkit
