// Replica rings: the values of the Replica attribute (nickname 94) on a
// partition's root entry, one value per server that holds the partition.
//
// Value bytes (little endian), as the agent and the directory client hand
// them out:
//   0  server entry ID (local ID of the server object)
//   4  type word: bits 0-15 replica type, bits 16-31 replica state
//   8  replica number (16 bits, zero-extended)
//   12 remote ID: the partition root's entry ID on that server
//   16 the server's referral (tree/referral.h layout; otherwise opaque to
//      the store): its address count, then its addresses. Every value
//      carries the count, zero for a server without addresses: a record
//      with no referral bytes is written with count 0 (AppendReferral), and
//      reading keeps what is stored. The agent's syntax check and its wire
//      codec hold to the same rule.
//
// Only present values (flag 0x8) belong to the ring; a removed server's value
// stays as a non-present value so that synchronisation carries the removal.
//
// The synchronisation vector (nickname 39) and "Partition Status" live on the
// same root entry; see sync.h. Pure codec functions are thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "treestore/types.h"

namespace treestore {

inline constexpr int32_t kNicknameReplica = 94;
inline constexpr int32_t kNicknameSyncVector = 39;
inline constexpr size_t kReplicaValueHeader = 16;

// Appends `referral` to a Replica value (or its wire form) being written;
// a server without addresses (no bytes) gets its count, 0.
void AppendReferral(const std::vector<uint8_t>& referral, std::vector<uint8_t>* value);

std::vector<uint8_t> EncodeReplica(const ReplicaRecord& r);
// Fills every field but `partition`; kValueData when shorter than the header.
int DecodeReplica(const uint8_t* data, size_t size, ReplicaRecord* r);

// A vector value: the directory's 8-byte stamp (seconds, replica, event).
std::vector<uint8_t> EncodeStamp(const TimeStamp& t);
int DecodeStamp(const uint8_t* data, size_t size, TimeStamp* t);

}  // namespace treestore
