/*
 * Keeps the table that maps nicknames to entry IDs and a flag for whether it has been built. A run
 * has to clear the table first: the slots start at 0, which the look-ups would return as a known
 * ID, since only 0xFFFFFFFF counts as unknown.
 */
#include "nicknames.h"

#include "access.h"
#include "realid.h"

namespace mendkit {

namespace {
uint32_t RealID[kNicknames] = {};
bool smallTable = false;
constexpr int kUnknownNickname = 8;
}  // namespace

uint32_t NickToIDError(uint32_t code) { return code; }

uint32_t NickToID(unsigned nickname) {
  if (nickname == kReservedClassA || nickname == kReservedClassB) return nickname;
  // The range test comes first so that the table is not read past slot 247.
  if (nickname < kNicknames && RealID[nickname] != 0xFFFFFFFFu) return RealID[nickname];
  InternalError(kUnknownNickname);
  return NickToIDError(0xFFFFFFFFu);
}

uint32_t KnownNickID(unsigned nickname) {
  return nickname < kNicknames ? RealID[nickname] : 0xFFFFFFFFu;
}

void ClearRealIDTable() {
  for (uint32_t& id : RealID) id = 0xFFFFFFFFu;
  smallTable = false;
}

void SetRealID(unsigned nickname, uint32_t id) {
  if (nickname < kNicknames) RealID[nickname] = id;
}

bool RealIDTableBuilt() { return smallTable; }
void MarkRealIDTableBuilt() { smallTable = true; }

}  // namespace mendkit

namespace mendkit {
uint32_t PeekRealID(unsigned nickname) {
  return nickname < kNicknames ? RealID[nickname] : 0xFFFFFFFFu;
}
}  // namespace mendkit
