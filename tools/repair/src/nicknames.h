// The nickname-to-ID table of the local database: the entry ID of every
// nickname from 0 to 247. The table build fills it; the schema check's
// loaders add the definitions they create.
//
// Thread-safety: written and read by the one repair worker only.
#pragma once

#include <cstdint>

namespace mendkit {

inline constexpr unsigned kNicknames = 248;
// Nicknames the steps look up by number.
inline constexpr unsigned kNickPseudoServer = 5;
inline constexpr unsigned kNickVirtualRoot = 6;
inline constexpr unsigned kTopNickname = 143;
inline constexpr unsigned kServerClassNickname = 130;
inline constexpr unsigned kUnknownClassNickname = 144;
inline constexpr int kReplicaNickname = 94;  // a partition root's replica ring
inline constexpr uint32_t kReservedClassA = 0xFF000014u;
inline constexpr uint32_t kReservedClassB = 0xFF000015u;

// The entry ID of a nickname; the two reserved class IDs pass through.
// Unknown: internal error 8 (which stops the run) and 0xFFFFFFFF.
uint32_t NickToID(unsigned nickname);
uint32_t NickToIDError(uint32_t code);
// The slot as it stands (0xFFFFFFFF when unknown or outside the table),
// without the internal error: for tests of whether a definition is missing.
uint32_t KnownNickID(unsigned nickname);
// Every slot unknown and the table marked as not built: a run starts so.
void ClearRealIDTable();
void SetRealID(unsigned nickname, uint32_t id);
// Set only by a build that succeeded.
bool RealIDTableBuilt();
void MarkRealIDTableBuilt();

}  // namespace mendkit
