// Small services the merge, graft and rename engines rest on: walks of the
// present entries and values of the local database, the tree root, the
// local referral, entry names by ID, and the test that a reply was read to
// its end.
//
// Thread-safety: the operation's worker only; the walks and the names expect
// the caller to hold an agent lock, SetupRootID takes the shared lock itself.
#pragma once

#include <cstdint>

#include "agentaccess/namebase.h"
#include "tool.h"

namespace graftkit {

// The first present child of the parent (else its next present sibling);
// -601 when there is none.
int GetFirstPresentChild(uint32_t parentID, NBEntryH& entry);
int GetNextPresentSibling(NBEntryH& entry);
int GetNextPresentValue(NBValueH& value);
// The entry's next attribute whose current value is present.
int GetNextPresentAttribute(NBEntryH& entry, NBValueH& value);
int GetPartition(uint32_t partitionID, NBPartitionH& partition);

// The caller's value handle on the present Replica value of the partition's
// root that names the server (or, for the master, whose type is 0); the
// entry's or attribute's error, or -602 when no value is the one.
int GetReplicaOfServerFromPartitionID(uint32_t partitionID, uint32_t serverID, NBValueH* value);
int GetReplicaOfMasterFromPartitionID(uint32_t partitionID, NBValueH* value);
// The server's state (its entry's Status value): 2 (up) when it cannot be
// read. Takes the shared lock.
int LocalGetServerState(publishMsg* channel, uint32_t serverID, uint32_t* state);

// The tree root: the first child of the top (the root of partition 2);
// 0 when a step fails. GetRootID answers the last one found.
uint32_t SetupRootID(publishMsg* channel);
uint32_t GetRootID();

// This server's referral in a new block (the caller's, RawFree), or null.
int GetDSLocalReferral(char** referral);

// The entry's full name: as UTF-16 into `wide` (wideSize bytes) and/or as
// UTF-8 into `local` (localSize bytes). When the name cannot be had: with
// `report` the tool's error line (message 469) and -1, else "Can't
// determine Server Name" in `local` and 0.
int GetNamesFromID(publishMsg* channel, uint32_t id, int wideSize, uint16_t* wide, int localSize,
                   char* local, bool report);

// 0 when the reply was read to its end (its last alignment to 4 bytes
// allowed), else -702.
int DidNotProcessTheEntirePacket(const char* cursor, const char* end, const char* start);

}  // namespace graftkit
