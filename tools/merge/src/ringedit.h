// Rewriting a partition's replica ring and resetting its synchronization
// vectors on this server, as the merge engine once did it by hand. No
// operation reaches them. The caller holds the agent's exclusive lock and a
// name-base transaction.
//
// Thread-safety: the operation's worker only.
#pragma once

#include <cstdint>

#include "tree/cia.h"

namespace graftkit {

// "Not given" for the type of grfModifyRing.
inline constexpr uint32_t kRingTypeUnset = 0xFFFFFFFF;

// The partition's ring with the server's value updated (type, number,
// remote root entry, referral: what is given), removed (nothing given), or
// added (a referral and a type needed, else -699; the lowest free number
// when none is given). This server must hold the master (-631); types above
// 5 are -641. *number gets the server's replica number.
int grfModifyRing(uint32_t partition, uint32_t server, uint32_t type, uint32_t number,
                  const void* referral, uint32_t rootEntry, uint32_t* assigned);
// The lowest replica number from 1 that no value of the ring (`used`,
// `count` numbers) has and CheckNumber accepts.
uint32_t GetNumber(uint32_t partition, const uint32_t* used, uint32_t count);
// False while the partition's synchronized-up-to list holds the number
// with a time not earlier than now.
bool CheckNumber(uint32_t partition, uint32_t number);
// Frees the data the agent owns (flag 0x800) and the list (RawAlloc).
void FreeAVAs(CIAValueRecord* list, uint32_t count);

// The partition's vectors as a new replica `replicaNumber` starts them:
// the transitive vectors purged, the synchronized-up-to list holding only
// {0, replicaNumber, 0}.
int ResetSyncUpTo(uint32_t partition, uint32_t replicaNumber);
int ResetTransitiveVector(uint32_t partition);
int PurgeSyncUpTo(uint32_t partition);
int AddSyncUpTo(uint32_t partition, uint32_t replicaNumber);

}  // namespace graftkit
