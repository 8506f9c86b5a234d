// A partition's replica ring as the local store keeps it: one Replica value
// per server that holds a replica or a subordinate reference, and the record
// a server search hands its callbacks. The repair and merge tools both read
// rings, so the layout is defined here once.
//
// Values are little-endian words in the store's byte order; read them with
// ReadReplica, which copies (a value may sit at any address).
//
// Thread-safety: plain data.
#pragma once

#include <cstddef>
#include <cstdint>

// The head of one Replica value; the server's referral follows it.
struct REPLICA {
  uint32_t serverID;  // the server object's local entry ID
  uint32_t typeWord;  // bits 0-15 the replica type (readers take 0-7), 16-31 the state
  uint32_t number;    // the replica number (16 bits, zero-extended)
  uint32_t remoteID;  // the partition root's entry ID on that server
};

inline constexpr size_t kReplicaHeadBytes = 16;
// The padding after the referral of a value this server writes for itself.
inline constexpr size_t kReplicaAddedPadding = 3;
inline constexpr uint32_t kReplicaTypeMask = 0xFF;
// Replica types a reader acts on by number.
inline constexpr uint32_t kReplicaSubordinateReference = 3;
inline constexpr uint32_t kReplicaSparseWrite = 4;
inline constexpr uint32_t kReplicaSparseRead = 5;

inline uint32_t ReplicaTypeOf(uint32_t typeWord) { return typeWord & kReplicaTypeMask; }
inline uint32_t ReplicaStateOf(uint32_t typeWord) { return typeWord >> 16; }
inline uint32_t ReplicaTypeWord(uint32_t type, uint32_t state) {
  return (type & kReplicaTypeMask) | state << 16;
}

inline uint32_t ReplicaWord(const void* at) {
  const unsigned char* p = static_cast<const unsigned char*>(at);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void PutReplicaWord(void* at, uint32_t word) {
  unsigned char* p = static_cast<unsigned char*>(at);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(word >> (8 * i));
}

// The head of a value of `size` bytes; false when the value is shorter than
// the head.
inline bool ReadReplica(const void* value, size_t size, REPLICA* out) {
  if (value == nullptr || size < kReplicaHeadBytes) return false;
  const unsigned char* p = static_cast<const unsigned char*>(value);
  out->serverID = ReplicaWord(p);
  out->typeWord = ReplicaWord(p + 4);
  out->number = ReplicaWord(p + 8);
  out->remoteID = ReplicaWord(p + 12);
  return true;
}

inline void WriteReplica(const REPLICA& head, void* value) {
  unsigned char* p = static_cast<unsigned char*>(value);
  PutReplicaWord(p, head.serverID);
  PutReplicaWord(p + 4, head.typeWord);
  PutReplicaWord(p + 8, head.number);
  PutReplicaWord(p + 12, head.remoteID);
}

// The referral of a value (bytes from the head's end).
inline const unsigned char* ReplicaReferral(const void* value) {
  return static_cast<const unsigned char*>(value) + kReplicaHeadBytes;
}

// One node of a partition's replica ring list: the next node, the status
// (the reader's own mark), and the stored replica value (the server's entry
// ID first, then its type) from byte 20.
struct REPLICANODE {
  REPLICANODE* next;
  uint32_t status;
};
inline constexpr unsigned kReplicaValueOffset = 20;
// The stored replica value of a node.
inline unsigned char* ReplicaValue(REPLICANODE* node) {
  return reinterpret_cast<unsigned char*>(node) + kReplicaValueOffset;
}
inline uint32_t ReplicaServerID(REPLICANODE* node) { return ReplicaWord(ReplicaValue(node)); }

// What a server search hands its callback for each server.
struct ServerInfo {
  uint32_t serverID;
  const uint16_t* name;  // UTF-16, terminated
};
